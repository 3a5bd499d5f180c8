"""Runs a program in the terminal it was started in (a tmux pane) and
writes its id, then, once it has ended, its exit status (128 + N for signal
N), each to a file of its own. A blocking wait for the program's end, which
tmux's own reaping proved not to be: now and then a Wine program that had
ended stayed a zombie of the tmux server, its status never known.

usage: lanceur.py PID_FILE STATUS_FILE PROGRAM [ARG]..."""

import os
import signal
import subprocess
import sys


def ecrit(chemin, texte):
    """All at once: a reader never sees half of it."""
    with open(chemin + ".tmp", "w") as f:
        f.write(texte)
    os.rename(chemin + ".tmp", chemin)


def main():
    pid_file, status_file, *argv = sys.argv[1:]
    # Ctrl-C typed in the terminal is the program's to handle; this one
    # keeps waiting for its end.
    signal.signal(signal.SIGINT, lambda *_: None)
    p = subprocess.Popen(argv)
    ecrit(pid_file, str(p.pid))
    r = p.wait()
    ecrit(status_file, str(r if r >= 0 else 128 - r))


if __name__ == "__main__":
    main()
