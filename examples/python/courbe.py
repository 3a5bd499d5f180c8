"""Plots the six channels of the simulated interface, tavix-sim, against
time, from N packets of a lanquet5 server. Needs matplotlib
(apt-get install python3-matplotlib).

    python3 courbe.py [-n N] [-o FILE.png] [HOST [PORT]]

Without -o the plot opens in a window. The channels are the simulator's
meaning of the 13 bytes (see lanquet5(7)); a real instrument's bytes are
read as its maker says.
"""
import argparse
import sys

import lanquet5
import lanquet5.simulateur as simulateur

try:
    import matplotlib
except ImportError:
    sys.exit("matplotlib is not installed: apt-get install python3-matplotlib")

options = argparse.ArgumentParser(description="Plots the simulator's six channels.")
options.add_argument("host", nargs="?", default="localhost")
options.add_argument("port", nargs="?", type=int, default=2000)
options.add_argument("-n", type=int, default=200, help="packets to read (default 200)")
options.add_argument("-o", metavar="FILE", help="write the plot to FILE instead of a window")
args = options.parse_args()
if args.o:
    matplotlib.use("Agg")                       # no window needed
import matplotlib.pyplot as plt                 # noqa: E402

temps, canaux = [], []
debut = None
for p in lanquet5.paquets(args.host, args.port):
    debut = p.tick if debut is None else debut
    temps.append(((p.tick - debut) % 2**32) / 1000)    # seconds; the tick wraps at 2**32
    canaux.append(simulateur.canaux(p.octets))
    if len(temps) == args.n:
        break

for j in range(simulateur.CANAUX):
    plt.plot(temps, [c[j] for c in canaux], label="channel %d" % j)
plt.xlabel("time (s)")
plt.ylabel("reading (0 to 4095)")
plt.title("tavix-sim, %d packets" % len(temps))
plt.legend()
if args.o:
    plt.savefig(args.o)
else:
    plt.show()
