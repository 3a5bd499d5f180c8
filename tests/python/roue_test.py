"""The module lanquet5 as a wheel: built without network from python/ with
Debian's setuptools and wheel, installed with pip install --no-index into a
fresh venv of each Python on the machine (pyenv's, Debian's), and run from
there, away from the source tree, against the real server and simulator.

Skipped (77) when no Python here can make a venv or build the wheel, unless
LANQUET5_REQUIRE_WHEEL=1 (CI) makes that a failure. SOURCE_DIR,
LANQUET5_VERSION, LANQUET5_BIN and TAVIX_SIM_BIN come from CTest."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

SOURCE = os.environ.get("SOURCE_DIR", "")
VERSION = os.environ.get("LANQUET5_VERSION", "")
LANQUET5 = os.environ.get("LANQUET5_BIN", "")
TAVIX_SIM = os.environ.get("TAVIX_SIM_BIN", "")
REQUIRED = os.environ.get("LANQUET5_REQUIRE_WHEEL") == "1"

sys.path.insert(0, os.path.join(SOURCE, "tests", "navigateur"))
from banc_web import SLOWDOWN, Processes, Serveur, Simulateur, free_port  # noqa: E402

# Nothing of the source tree or of the caller's Python may leak into the venv's
# runs: what they import must be what pip installed.
ENV_PROPRE = {k: v for k, v in os.environ.items()
              if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE", "VIRTUAL_ENV")}
ENV_PROPRE["PYTHONNOUSERSITE"] = "1"


def lance(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=120 * SLOWDOWN, env=ENV_PROPRE, **kw)


def peut(python, code):
    try:
        return lance([python, "-c", code]).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def pythons():
    """Each distinct Python here, by its real file: the one running this, the
    python3 on PATH (pyenv's shim on this machine), Debian's."""
    vus, liste = set(), []
    for p in (sys.executable, shutil.which("python3"), "/usr/bin/python3"):
        if p and os.path.exists(p):
            # A shim is a script: ask the interpreter behind it where it is.
            r = lance([p, "-c", "import sys; print(sys.executable)"])
            vrai = os.path.realpath(r.stdout.decode().strip()) if r.returncode == 0 else ""
            if vrai and vrai not in vus:
                vus.add(vrai)
                liste.append(vrai)
    return liste


PYTHONS = pythons()
# setuptools before pip: Debian's setuptools refuses a distutils pip imported first.
BATISSEUR = next((p for p in PYTHONS if peut(
    p, "import setuptools, wheel, pip; assert int(setuptools.__version__.split('.')[0]) >= 61")), None)
AVEC_VENV = [p for p in PYTHONS if peut(p, "import venv, ensurepip")]


class Roue(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="lanquet5-roue-")
        # A copy, so that setuptools' build/ and egg-info stay out of the tree.
        source = os.path.join(cls.tmp.name, "source")
        shutil.copytree(os.path.join(SOURCE, "python"), source,
                        ignore=shutil.ignore_patterns("CMakeLists.txt", "__pycache__", "build", "*.egg-info"))
        dossier = os.path.join(cls.tmp.name, "roues")
        r = lance([BATISSEUR, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                   "--no-cache-dir", "-w", dossier, source])
        cls.sortie_construction = (r.stdout + r.stderr).decode(errors="replace")
        roues = os.listdir(dossier) if os.path.isdir(dossier) else []
        cls.roue = os.path.join(dossier, roues[0]) if len(roues) == 1 else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertIsNotNone(self.roue, "no wheel built:\n" + self.sortie_construction)

    def test_contenu(self):
        """Pure Python for any Python 3, at the project's version, with the
        command and the whole module."""
        self.assertEqual(os.path.basename(self.roue), "lanquet5-%s-py3-none-any.whl" % VERSION)
        with zipfile.ZipFile(self.roue) as z:
            noms = set(z.namelist())
            info = "lanquet5-%s.dist-info/" % VERSION
            points = z.read(info + "entry_points.txt").decode()
            meta = z.read(info + "METADATA").decode()
        for f in ("__init__.py", "__main__.py", "simulateur.py"):
            self.assertIn("lanquet5/" + f, noms)
        self.assertIn("lanquet5 = lanquet5.__main__:main", points)
        self.assertIn("Version: %s\n" % VERSION, meta)
        self.assertNotIn("Requires-Dist", meta)

    def test_installee_dans_un_venv(self):
        """In a fresh venv of each Python, installed without index: imported
        from the venv, and reading the real server as the command and as a
        student's program."""
        procs = Processes()
        self.addCleanup(procs.stop_all)
        sim = Simulateur(procs, TAVIX_SIM, self.tmp.name)
        serveur = Serveur(procs, LANQUET5, self.tmp.name, sim.device, free_port())
        programme = ("import lanquet5, lanquet5.simulateur as s\n"
                     "print(lanquet5.__file__)\n"
                     "for i, p in enumerate(lanquet5.paquets('127.0.0.1', %d, timeout=%r)):\n"
                     "    print(s.sequence(p.octets))\n"
                     "    if i == 2: break\n" % (serveur.port, 20.0 * SLOWDOWN))
        for python in AVEC_VENV:
            with self.subTest(python=python):
                venv = tempfile.mkdtemp(prefix="venv-", dir=self.tmp.name)
                r = lance([python, "-m", "venv", venv])
                self.assertEqual(r.returncode, 0, r.stderr)
                bin_ = os.path.join(venv, "bin")
                r = lance([os.path.join(bin_, "python"), "-m", "pip", "install", "--no-index", self.roue])
                self.assertEqual(r.returncode, 0, r.stderr)
                # Run from the venv's folder, where no copy of the module lies.
                r = lance([os.path.join(bin_, "python"), "-c", programme], cwd=venv)
                self.assertEqual(r.returncode, 0, r.stderr)
                lignes = r.stdout.decode().splitlines()
                self.assertTrue(os.path.realpath(lignes[0]).startswith(os.path.realpath(venv) + os.sep), lignes[0])
                self.assertEqual(len(lignes), 4, lignes)
                for commande in ([os.path.join(bin_, "lanquet5")], [os.path.join(bin_, "python"), "-m", "lanquet5"]):
                    r = lance([*commande, "--csv", "--count", "3", "127.0.0.1", str(serveur.port)], cwd=venv)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(len(r.stdout.splitlines()), 4, r.stdout)
                    self.assertTrue(r.stdout.startswith(b"tick,heure_utc,ms_since_previous,b0,"), r.stdout)


if __name__ == "__main__":
    if not all((SOURCE, VERSION, LANQUET5, TAVIX_SIM)):
        print("SOURCE_DIR, LANQUET5_VERSION, LANQUET5_BIN and TAVIX_SIM_BIN must be set")
        sys.exit(2)
    manque = []
    if BATISSEUR is None:
        manque.append("no python3 with pip, setuptools (61 or later) and wheel (python3-setuptools, python3-wheel)")
    if not AVEC_VENV:
        manque.append("no python3 that makes a venv with pip (python3-venv)")
    if manque:
        print("; ".join(manque))
        sys.exit(1 if REQUIRED else 77)
    print("Pythons with venv: %s; wheel built by %s" % (", ".join(AVEC_VENV), BATISSEUR))
    unittest.main(verbosity=2)
