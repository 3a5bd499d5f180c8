#!/usr/bin/env python3
"""Keeps each folder in its layer: fails on an include that reaches into a
folder it must not know, and on a system header of the platform's kind
(terminals, sockets, threads, descriptors) outside platform/.

    couches.py SOURCE_DIR    prints each offence; status 1 if there is one
"""
import os
import re
import sys

SERVEUR = ("server", "device", "clients", "console", "etat")

# Folder -> folders its files must not include.
INTERDITS = {
    "console": {"server", "clients", "device"},
    # The run state main sets lives below the threads that read it, in etat/.
    "clients": {"device", "server"},
    "device": {"server"},
    "etat": {"server", "device", "clients", "console"},
    "platform": {"server", "device", "clients", "console", "etat", "protocole", "tools", "tests", "banc", "fuzz"},
    "protocole": {"server", "device", "clients", "console", "platform", "tools", "tests", "banc"},
    "tools": set(SERVEUR) | {"platform", "tests"},
    # What the tests and the bench share drives the real programs from outside.
    "banc": set(SERVEUR) | {"platform", "tests", "tools"},
}

# Where the platform alone may use them: the server's own folders and the
# wire module stay portable above it.
SANS_SYSTEME = set(SERVEUR) | {"protocole"}
SYSTEME = re.compile(
    r"^(termios\.h|sys/socket\.h|sys/un\.h|netinet/.*|arpa/.*|netdb\.h|pthread\.h|poll\.h|sys/poll\.h|"
    r"sys/epoll\.h|sys/select\.h|sys/ioctl\.h|fcntl\.h|sys/file\.h|unistd\.h|linux/.*|"
    r"windows\.h|winsock2\.h|ws2tcpip\.h|mswsock\.h|io\.h|conio\.h)$"
)

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")


def dossier_de(chemin):
    """The top folder a path of the tree starts with, or None."""
    parties = os.path.normpath(chemin).split(os.sep)
    return parties[0] if len(parties) > 1 else None


def offenses(racine):
    trouve = []
    for dossier_haut in sorted(set(INTERDITS) | SANS_SYSTEME):
        base = os.path.join(racine, dossier_haut)
        for rep, _, fichiers in os.walk(base):
            for nom in sorted(fichiers):
                if not nom.endswith(SOURCES):
                    continue
                chemin = os.path.join(rep, nom)
                relatif = os.path.relpath(chemin, racine)
                with open(chemin, encoding="utf-8", errors="replace") as f:
                    for n, ligne in enumerate(f, 1):
                        m = INCLUDE.match(ligne)
                        if not m:
                            continue
                        genre, cible = m.groups()
                        if genre == "<":
                            if dossier_haut in SANS_SYSTEME and SYSTEME.match(cible):
                                trouve.append(f"{relatif}:{n}: <{cible}> belongs to platform/")
                            continue
                        # A quoted include names a folder of the tree, or a
                        # file beside the includer.
                        vise = dossier_de(cible)
                        if vise in (None, os.curdir, os.pardir) or not os.path.isdir(os.path.join(racine, vise)):
                            vise = dossier_de(os.path.relpath(os.path.join(rep, cible), racine))
                        if vise in INTERDITS.get(dossier_haut, ()):
                            trouve.append(f'{relatif}:{n}: "{cible}": {dossier_haut}/ must not reach into {vise}/')
    return trouve


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    trouve = offenses(argv[1])
    for o in trouve:
        print(o)
    return 1 if trouve else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
