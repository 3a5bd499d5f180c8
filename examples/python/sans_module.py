"""The same as lire.py with the standard library alone, for a machine
without the lanquet5 module: the packets are 18 bytes, back to back.

    python3 sans_module.py [HOST [PORT [N]]]
"""
import socket
import sys

host = sys.argv[1] if len(sys.argv) > 1 else "localhost"
port = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
nombre = int(sys.argv[3]) if len(sys.argv) > 3 else None

s = socket.create_connection((host, port))
tampon = b""
lus = 0
while lus != nombre:
    morceau = s.recv(4096)
    if not morceau:
        break                                   # the server closed the connection
    tampon += morceau
    if tampon[0] != 0:                          # not a packet: the server is full
        sys.exit("The server is full: " + (tampon + s.recv(1024)).decode("cp1252", "replace"))
    while len(tampon) >= 18 and lus != nombre:
        paquet, tampon = tampon[:18], tampon[18:]
        tick = int.from_bytes(paquet[1:5], "little")
        print(tick, *paquet[5:], flush=True)
        lus += 1
s.close()
