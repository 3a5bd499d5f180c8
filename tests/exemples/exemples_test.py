"""The examples in examples/, run as a student runs them, against the real
server and the simulator: each prints the packets it read, and says so
when the server is full. SOURCE_DIR, LANQUET5_BIN and TAVIX_SIM_BIN come
from CTest.

An example whose runtime is missing is skipped, unless
LANQUET5_REQUIRE_EXEMPLES=1 (CI) makes that a failure. Octave is never
required: it is too large to install for every CI run."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("SOURCE_DIR", "")
LANQUET5 = os.environ.get("LANQUET5_BIN", "")
TAVIX_SIM = os.environ.get("TAVIX_SIM_BIN", "")
REQUIRED = os.environ.get("LANQUET5_REQUIRE_EXEMPLES") == "1"
EXEMPLES = os.path.join(SOURCE, "examples")

sys.path.insert(0, os.path.join(SOURCE, "python"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "navigateur"))
import lanquet5  # noqa: E402
import lanquet5.simulateur  # noqa: E402
from banc_web import SLOWDOWN, Processes, Serveur, Simulateur, free_port, wait_for  # noqa: E402

# The Python a student on Debian has, the one the package installs the module
# for, and where python3-matplotlib goes.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
ENV = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"))


def a_matplotlib():
    return subprocess.run([PYTHON, "-c", "import matplotlib"], capture_output=True).returncode == 0


def a_octave():
    if not shutil.which("octave"):
        return False
    r = subprocess.run(["octave", "--no-gui", "--no-window-system", "--quiet", "--eval",
                        "pkg load instrument-control"], capture_output=True, timeout=60 * SLOWDOWN)
    return r.returncode == 0


def octave(host, port, n):
    """lanquet5_lire.m, its result printed one packet a line."""
    code = ("[t, o] = lanquet5_lire ('%s', %d, %d); printf ([repmat('%%d ', 1, 14) '\\n'], [t o]');"
            % (host, port, n))
    return ["octave", "--no-gui", "--no-window-system", "--quiet", "--path",
            os.path.join(EXEMPLES, "octave"), "--eval", code]


# The simulator's replies repeat after 4096: which k each one is.
INDICE = {lanquet5.simulateur.releve(k): k for k in range(4096)}

# Each example: how to run it for N packets, and whether its runtime is here.
LECTEURS = {
    "python/lire.py": (lambda h, p, n: [PYTHON, os.path.join(EXEMPLES, "python", "lire.py"), h, str(p), str(n)],
                       lambda: True, True),
    "python/sans_module.py": (lambda h, p, n: [PYTHON, os.path.join(EXEMPLES, "python", "sans_module.py"),
                                               h, str(p), str(n)], lambda: True, True),
    "javascript/lanquet5.js": (lambda h, p, n: ["node", os.path.join(EXEMPLES, "javascript", "lanquet5.js"),
                                                h, str(p), str(n)], lambda: shutil.which("node"), True),
    "octave/lanquet5_lire.m": (octave, a_octave, False),
}


class Exemples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="lanquet5-exemples-")
        cls.procs = Processes()
        try:
            sim = Simulateur(cls.procs, TAVIX_SIM, cls.tmp.name)
            cls.serveur = Serveur(cls.procs, LANQUET5, cls.tmp.name, sim.device, free_port())
        except BaseException:
            cls.procs.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.procs.stop_all()
        cls.tmp.cleanup()

    def lance(self, argv):
        return subprocess.run(argv, capture_output=True, text=True, env=ENV, timeout=60 * SLOWDOWN)

    def lecteurs(self):
        """The examples whose runtime is here; a missing one fails where
        the run requires it."""
        for nom, (argv, present, requis) in LECTEURS.items():
            if present():
                yield nom, argv
            elif REQUIRED and requis:
                self.fail("%s: its runtime is missing" % nom)

    def test_chaque_exemple_lit_des_paquets(self):
        for nom, argv in self.lecteurs():
            with self.subTest(exemple=nom):
                r = self.lance(argv("127.0.0.1", self.serveur.port, 5))
                self.assertEqual(r.returncode, 0, r.stderr)
                lignes = [[int(x) for x in l.split()] for l in r.stdout.splitlines()]
                self.assertEqual(len(lignes), 5, r.stdout)
                # The tick, then replies of the simulator's in its order. A
                # reply later than the server waits for costs its cycle's
                # packet: a loaded machine may skip one.
                for i, ligne in enumerate(lignes):
                    self.assertEqual(len(ligne), 14, ligne)
                    self.assertIn(bytes(ligne[1:]), INDICE)
                    if i:
                        self.assertGreater((ligne[0] - lignes[i - 1][0]) % 2**32, 0)
                        self.assertIn((INDICE[bytes(ligne[1:])] - INDICE[bytes(lignes[i - 1][1:])]) % 4096,
                                      range(1, 100))

    def test_chaque_exemple_dit_le_serveur_plein(self):
        places = []
        try:
            for _ in range(20):
                places.append(socket.create_connection(("127.0.0.1", self.serveur.port)))
            wait_for("20 clients admitted", lambda: self.serveur.accepted() == 20)
            for nom, argv in self.lecteurs():
                with self.subTest(exemple=nom):
                    r = self.lance(argv("127.0.0.1", self.serveur.port, 5))
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn("Tavix occupé, rappeler", r.stderr)
        finally:
            for s in places:
                s.close()
            wait_for("the places freed", lambda: self.serveur.accepted() == 0)

    def test_les_valeurs_et_l_enregistrement(self):
        """valeurs.py with the simulator's channels file: each line's time
        and values, the same as the recording it made gives back."""
        lq5 = os.path.join(self.tmp.name, "seance.lq5")
        argv = [PYTHON, os.path.join(EXEMPLES, "python", "valeurs.py"), "-n", "5", "-e", lq5,
                "127.0.0.1", str(self.serveur.port)]
        r = self.lance(argv)
        self.assertEqual(r.returncode, 0, r.stderr)
        lignes = r.stdout.splitlines()
        relus = lanquet5.relis(lq5)
        self.assertEqual(len(lignes), 5, r.stdout)
        self.assertEqual(len(relus), 5)
        for ligne, p in zip(lignes, relus):
            canaux = lanquet5.simulateur.canaux(p.octets)
            attendue = [p.heure_iso, "Numéro=%.4f" % p.octets[0]]
            attendue += ["Voie %d=%.4f" % (j, c * 0.0012210012) for j, c in enumerate(canaux)]
            self.assertEqual(ligne, " ".join(attendue))
        # A second run does not write over the first one's recording.
        r = self.lance(argv)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("exists already", r.stderr)
        self.assertEqual(len(lanquet5.relis(lq5)), 5)

    def test_la_courbe(self):
        if not a_matplotlib():
            if REQUIRED:
                self.fail("python/courbe.py: matplotlib is missing (python3-matplotlib)")
            self.skipTest("needs python3-matplotlib")
        png = os.path.join(self.tmp.name, "courbe.png")
        r = self.lance([PYTHON, os.path.join(EXEMPLES, "python", "courbe.py"), "-n", "20", "-o", png,
                        "127.0.0.1", str(self.serveur.port)])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    if not all((SOURCE, LANQUET5, TAVIX_SIM)):
        print("SOURCE_DIR, LANQUET5_BIN and TAVIX_SIM_BIN must be set")
        sys.exit(2)
    unittest.main(verbosity=2)
