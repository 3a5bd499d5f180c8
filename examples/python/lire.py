"""Prints each packet of a lanquet5 server: its tick, then its 13 bytes.

    python3 lire.py [HOST [PORT [N]]]

N: stop after N packets (default: until the server closes the connection).
"""
import sys

import lanquet5

host = sys.argv[1] if len(sys.argv) > 1 else "localhost"
port = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
nombre = int(sys.argv[3]) if len(sys.argv) > 3 else None

try:
    for i, p in enumerate(lanquet5.paquets(host, port), 1):
        print(p.tick, *p.octets, flush=True)
        if i == nombre:
            break
except lanquet5.Occupe as e:
    sys.exit("The server is full: %s" % e)
