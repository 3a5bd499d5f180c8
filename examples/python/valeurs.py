"""Prints each packet's time and its values, named and in their units as a
channels file says (by default the simulator's, voies-simulateur.voies,
in the folder above this one).

    python3 valeurs.py [-v FILE.voies] [-e FILE.lq5] [-n N] [HOST [PORT]]

-e also records the session in FILE.lq5 (a new file), which
lanquet5.relis("FILE.lq5") reads back later with the same times, and
tavix-sim --rejoue FILE.lq5 plays again through a server.
"""
import argparse
import os
import sys

import lanquet5

ICI = os.path.dirname(os.path.abspath(__file__))

options = argparse.ArgumentParser(description="Prints each packet's time and values.")
options.add_argument("host", nargs="?", default="localhost")
options.add_argument("port", nargs="?", type=int, default=2000)
options.add_argument("-v", metavar="FILE.voies", default=os.path.join(ICI, "..", "voies-simulateur.voies"),
                     help="the channels file (default: the simulator's)")
options.add_argument("-e", metavar="FILE.lq5", help="record the session in FILE.lq5 too")
options.add_argument("-n", type=int, help="stop after N packets (default: until the server closes)")
args = options.parse_args()

try:
    flux = lanquet5.paquets(args.host, args.port, voies=args.v, enregistre=args.e)
    for i, p in enumerate(flux, 1):
        print(p.heure_iso, *("%s=%.4f" % (nom, valeur) for nom, valeur in p.valeurs.items()), flush=True)
        if i == args.n:
            break
except lanquet5.FichierVoies as e:
    sys.exit(str(e))                 # "FILE, ligne N : RAISON", the line to mend
except FileExistsError:
    sys.exit("%s exists already: give the recording another name" % args.e)
except lanquet5.Occupe as e:
    sys.exit("The server is full: %s" % e)
