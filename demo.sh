#!/usr/bin/env bash
# Builds the server and its tools, starts the simulated interface on a pseudo-terminal and
# the server on this terminal, pointed at it. Arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target lanquet5 tavix-sim lanquet5-client >/dev/null
sim_out=$(mktemp)
# Channels that look like an experiment: a sine, a damped pendulum let go
# every 30 s, a capacitor charging every 20 s; the others as the simulator's
# default sawtooths.
build/tools/tavix-sim --pace --voie 0=sinus,periode=4,amplitude=1500 \
  --voie 1=pendule,periode=2,amplitude=1800,tau=8,reprise=30 \
  --voie 2=charge,amplitude=3800,tau=3,reprise=20 >"$sim_out" &
sim=$!
trap 'kill $sim 2>/dev/null; rm -f "$sim_out"' EXIT
for _ in $(seq 100); do [ -s "$sim_out" ] && break; sleep 0.05; done
export LANG=${LANG:-C.UTF-8}
LANQUET5_COM1=$(head -n 1 "$sim_out") LANQUET5_COM2=/nonexistent build/lanquet5 "$@"
