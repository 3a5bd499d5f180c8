#!/usr/bin/env python3
"""The layer check itself: each rule catches its offence, and what the layers
allow passes."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import couches  # noqa: E402

CAS = [
    # (file, line, offences expected)
    ("console/a.cpp", '#include "etat/etat.h"', 0),
    ("console/a.cpp", '#include "server/arguments.h"', 1),
    ("console/a.cpp", '#include "clients/liste.h"', 1),
    ("console/a.h", '#include "device/tavix.h"', 1),
    ("console/a.cpp", '#include "platform/console.h"', 0),
    ("clients/a.cpp", '#include "device/tavix.h"', 1),
    ("clients/a.cpp", '#include "etat/etat.h"', 0),
    ("clients/a.cpp", '#include "server/arguments.h"', 1),
    ("device/a.cpp", '#include "server/arguments.h"', 1),
    ("etat/a.cpp", '#include "clients/liste.h"', 1),
    ("platform/a.cpp", '#include "console/wind.h"', 1),
    ("platform/a.cpp", '#include "terminal.h"', 0),
    ("platform/a.cpp", "#include <termios.h>", 0),
    ("tools/a.cpp", '#include "tests/support/x.h"', 1),
    ("tools/a.cpp", '#include "device/tavix.h"', 1),
    ("tools/a.cpp", '#include "../server/etat.h"', 1),
    ("tools/a.cpp", "#include <sys/socket.h>", 0),
    ("device/a.cpp", "#include <termios.h>", 1),
    ("server/a.cpp", "#  include <unistd.h>", 1),
    ("clients/a.cpp", "#include <netinet/tcp.h>", 1),
    ("console/a.cpp", "#include <pthread.h>", 1),
    ("device/a.cpp", "#include <cstring>", 0),
    ("protocole/a.cpp", '#include "platform/threads.h"', 1),
    ("protocole/a.cpp", "#include <poll.h>", 1),
    ("device/a.cpp", "#include <windows.h>", 1),
    ("clients/a.cpp", "#include <winsock2.h>", 1),
    ("platform/win32/a.cpp", "#include <windows.h>", 0),
]


class Couches(unittest.TestCase):
    def test_chaque_regle(self):
        for fichier, ligne, attendu in CAS:
            with self.subTest(fichier=fichier, ligne=ligne), tempfile.TemporaryDirectory() as racine:
                for d in ("server", "device", "clients", "console", "etat", "platform", "tools", "tests", "protocole"):
                    os.makedirs(os.path.join(racine, d))
                chemin = os.path.join(racine, fichier)
                os.makedirs(os.path.dirname(chemin), exist_ok=True)
                with open(chemin, "w") as f:
                    f.write("// a file\n" + ligne + "\n")
                trouve = couches.offenses(racine)
                self.assertEqual(len(trouve), attendu, trouve)
                if attendu:
                    self.assertTrue(trouve[0].startswith(fichier + ":2:"), trouve)

    def test_l_arbre_du_projet(self):
        racine = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        self.assertEqual(couches.offenses(racine), [])


if __name__ == "__main__":
    unittest.main()
