"""The shell blocks of README.md and docs/*.md, so that what a teacher or a
student types keeps working. Each ```sh block is either run here, or marked
by an HTML comment just before it as run elsewhere, and then checked
against that:

  (no comment)        run with bash -e in a fresh folder holding the
                      examples/ files, with the build's programs on PATH and
                      the module on PYTHONPATH, against the real server on
                      port 2000 and tavix-sim on a pseudo-terminal, in a
                      network namespace of its own (so that port 2000 is
                      free, and nothing leaves loopback); it must end with
                      status 0 within a generous deadline.
  <!-- essai: FILE... -->
                      the steps run by those tests or CI scripts (paths from
                      the source tree's top): each command's program, its
                      options and the settings it is given must appear in
                      one of them.
  <!-- essai: systemd -->
                      systemctl and journalctl only (they need a real
                      systemd); every lanquet5 unit they name must be one of
                      service/, whose behaviour tests/installation runs.
  <!-- essai: systeme -->
                      steps that change the machine or need the instrument
                      plugged in: each program must exist here.

A block with no comment that cannot run fails, so that a guide cannot drift
from the programs again. SOURCE_DIR, LANQUET5_BIN, TAVIX_SIM_BIN and
LANQUET5_CLIENT_BIN come from CTest."""

import fcntl
import glob
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LANQUET5 = os.environ.get("LANQUET5_BIN", "")
TAVIX_SIM = os.environ.get("TAVIX_SIM_BIN", "")
CLIENT = os.environ.get("LANQUET5_CLIENT_BIN", "")
# Set in the copy of this test that runs in its own network namespace.
DANS_L_ESPACE = "LANQUET5_DOCUMENTS_ESPACE"

sys.path.insert(0, os.path.join(SOURCE, "tests", "navigateur"))
from banc_web import SLOWDOWN, Processes, Serveur, Simulateur  # noqa: E402

# The port the guides' commands use, as the programs' default.
PORT = 2000
# What one block may take, on a loaded machine: a few seconds of packets.
DELAI_BLOC = 120

# A block may be indented, in a list's item.
BLOC = re.compile(r"(?:<!--\s*essai:\s*(?P<essai>[^>]*?)\s*-->[ \t]*\n)?^(?P<retrait>[ \t]*)```"
                  r"(?P<langue>sh|bash|shell|console)[ \t]*\n(?P<texte>.*?)^(?P=retrait)```", re.S | re.M)
OPERATEURS = {"&&", "||", ";", "|", "&", "(", ")", ";;", "|&"}
REDIRECTIONS = {">", ">>", "<", "<<", "<<<", ">&", "<&", "&>", ">|"}
# Words of the shell itself and everyday commands: what follows them is
# checked, not they.
ORDINAIRES = {"sudo", "cd", "export", "echo", "sleep", "cp", "mkdir", "chmod", "cat", "editor", "nano", "ls",
              "head", "tail", "env", "exec", "set"}


# Programs never run here, whatever a block says: they change the machine,
# or build the project over again. A block that uses them is marked.
JAMAIS_ICI = {"apt-get", "apt", "dpkg", "systemctl", "journalctl", "usermod", "adduser", "mosquitto_passwd",
              "cmake", "ctest", "cpack", "pip", "pip3", "rm", "reboot"}


def refus(texte):
    """Why a block must not run here, or None."""
    for commande in commandes(texte):
        _, programme, arguments = decoupe(commande)
        if programme is None:
            continue
        if os.path.basename(programme) in JAMAIS_ICI or arguments[:2] == ["-m", "pip"]:
            return "it runs %s, which is never run by this test: mark it with the test that runs it" % programme
    return None


class Bloc:
    def __init__(self, document, ligne, essai, texte):
        self.document, self.ligne, self.essai, self.texte = document, ligne, essai, texte

    def __str__(self):
        return "%s:%d" % (os.path.relpath(self.document, SOURCE), self.ligne)


def blocs(document):
    with open(document, encoding="utf-8") as f:
        texte = f.read()
    return [Bloc(document, texte.count("\n", 0, m.start("texte")), m.group("essai"), textwrap.dedent(m.group("texte")))
            for m in BLOC.finditer(texte)]


def documents():
    return [os.path.join(SOURCE, "README.md")] + sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))


def commandes(texte):
    """Each simple command of a block: its settings (NAME=VALUE before the
    program), its program and its arguments, redirections left out."""
    texte = texte.replace("\\\n", " ")
    for ligne in texte.splitlines():
        lex = shlex.shlex(ligne, posix=True, punctuation_chars=True)
        lex.whitespace_split = True
        lex.commenters = "#"
        mots = list(lex)
        courante, sauter = [], False
        for i, mot in enumerate(mots):
            if sauter:
                sauter = False
            elif mot in OPERATEURS:
                if courante:
                    yield courante
                courante = []
            elif mot in REDIRECTIONS or mot.startswith((">", "<")):
                sauter = True
            elif mot.isdigit() and i + 1 < len(mots) and mots[i + 1] in REDIRECTIONS:
                pass
            else:
                courante.append(mot)
        if courante:
            yield courante


def decoupe(commande):
    """(settings, program, arguments) of a simple command, sudo left out."""
    reglages = []
    mots = list(commande)
    while mots and (re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", mots[0]) or mots[0] == "sudo"):
        if mots[0] != "sudo":
            reglages.append(mots[0].split("=", 1)[0])
        mots.pop(0)
    return reglages, (mots[0] if mots else None), mots[1:]


def manques_dans(texte, sources):
    """What of the block none of the sources holds: its programs (by their
    base name, or as a file of the tree for ./script), their options (up to
    an =) and the settings they are given. Empty when it is all there."""
    manques = []
    for commande in commandes(texte):
        reglages, programme, arguments = decoupe(commande)
        attendus = list(reglages)
        if programme is None or programme in ORDINAIRES:
            pass
        elif programme.startswith("./"):
            if not os.access(os.path.join(SOURCE, programme), os.X_OK):
                manques.append(programme + " (no such program in the tree)")
        else:
            attendus.append(os.path.basename(programme))
            attendus += [a.split("=", 1)[0] for a in arguments if a.startswith("-") and a != "-"]
        manques += [a for a in attendus if not any(present(a, s) for s in sources)]
    return manques


def present(mot, source):
    """Whether the word is in the source as a whole word: --vites is not
    --vitesse."""
    return re.search(r"(?<![\w-])" + re.escape(mot) + r"(?![\w-])", source) is not None


def unites_inconnues(texte):
    """The lanquet5 units a systemctl or journalctl block names that
    service/ does not make, and the lines that are neither."""
    faites = {os.path.basename(u)[:-len(".in")] for u in glob.glob(os.path.join(SOURCE, "service", "*.service.in"))}
    fautes = []
    for commande in commandes(texte):
        _, programme, arguments = decoupe(commande)
        if programme not in ("systemctl", "journalctl"):
            fautes.append("%s (not systemctl or journalctl)" % programme)
            continue
        for mot in arguments:
            if not mot.startswith("lanquet5"):
                continue
            nom = mot if mot.endswith(".service") else mot + ".service"
            nom = re.sub(r"@[^.]+\.service$", "@.service", nom)
            if nom not in faites:
                fautes.append(mot)
    return fautes


def verifie_marque(bloc):
    """Why a marked block is not covered, or None."""
    if bloc.essai == "systemd":
        fautes = unites_inconnues(bloc.texte)
        return "unknown units or programs: %s" % fautes if fautes else None
    if bloc.essai == "systeme":
        absents = []
        for commande in commandes(bloc.texte):
            _, programme, _ = decoupe(commande)
            if programme and programme not in ORDINAIRES and not shutil.which(programme, path=chemin()):
                absents.append(programme)
        return "programs not found: %s" % absents if absents else None
    sources = []
    for chemin_source in bloc.essai.split():
        try:
            with open(os.path.join(SOURCE, chemin_source), encoding="utf-8") as f:
                sources.append(f.read())
        except OSError as e:
            return "marked as run by %s, which cannot be read: %s" % (chemin_source, e)
    manques = manques_dans(bloc.texte, sources)
    return "%s appear in none of %s" % (manques, bloc.essai) if manques else None


def chemin():
    dossiers = [os.path.dirname(p) for p in (LANQUET5, TAVIX_SIM, CLIENT) if p]
    return os.pathsep.join(dossiers + [os.environ.get("PATH", "")])


class ExtractionTest(unittest.TestCase):
    """The checks themselves, on small blocks: each must tell a covered
    block from a drifted one."""

    def test_commandes(self):
        cas = [
            ("a -x && b y | c\n", [["a", "-x"], ["b", "y"], ["c"]]),
            ("X=1 Y=2 prog --o=3 > f 2>/dev/null\n", [["X=1", "Y=2", "prog", "--o=3"]]),
            ("prog a \\\n  --suite   # comment\n", [["prog", "a", "--suite"]]),
            ("# only a comment\n\n", []),
            ("(cd d && make) &\n", [["cd", "d"], ["make"]]),
        ]
        for texte, attendu in cas:
            with self.subTest(texte=texte):
                self.assertEqual(list(commandes(texte)), attendu)

    def test_blocs(self):
        """Every shell block is found, a list item's too, with the mark just
        before it; other languages are not shell."""
        texte = ("# t\n\n```sh\na 1\n```\n\n<!-- essai: systemd -->\n```sh\nsystemctl x\n```\n"
                 "- item:\n\n  <!-- essai: f.py -->\n  ```bash\n  b --c\n  ```\n\n"
                 "```python\nimport x\n```\n```\nlistener 1883\n```\n"
                 "<!-- essai: loin -->\n\n```sh\nd\n```\n")
        with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
            f.write(texte)
        self.addCleanup(os.unlink, f.name)
        self.assertEqual([(b.ligne, b.essai, b.texte) for b in blocs(f.name)],
                         [(3, None, "a 1\n"), (8, "systemd", "systemctl x\n"), (14, "f.py", "b --c\n"),
                          (26, None, "d\n")])

    def test_couverture(self):
        source = 'run(["tavix-sim", "--rejoue", f, "--boucle"]); env["LANQUET5_COM1"] = dev'
        cas = [
            ("tavix-sim --rejoue x --boucle &\n", []),
            ("tavix-sim --rejoue=x &\n", []),
            ("tavix-sim --rejoue x --vitesse 2\n", ["--vitesse"]),
            ("tavix-sim --rejou x --boucl\n", ["--rejou", "--boucl"]),
            ("LANQUET5_COM1=/dev/x LANQUET5_PORT=2001 tavix-sim\n", ["LANQUET5_PORT"]),
            ("sudo lanquet5-client --count 5\n", ["lanquet5-client", "--count"]),
            ("build/tools/tavix-sim --hold\n", ["--hold"]),
            ("./demo.sh\n", []),
            ("./pas-de-tel-script.sh\n", ["./pas-de-tel-script.sh (no such program in the tree)"]),
        ]
        for texte, attendu in cas:
            with self.subTest(texte=texte):
                self.assertEqual(manques_dans(texte, [source]), attendu)

    def test_unites(self):
        cas = [
            ("systemctl enable --now lanquet5@salle1 lanquet5@salle2\n", []),
            ("journalctl -a -u lanquet5-mqtt\n", []),
            ("systemctl restart lanquet5.service mosquitto\n", []),
            ("systemctl enable --now lanquet5-serveur\n", ["lanquet5-serveur"]),
            ("apt-get install x\n", ["apt-get (not systemctl or journalctl)"]),
        ]
        for texte, attendu in cas:
            with self.subTest(texte=texte):
                self.assertEqual(unites_inconnues(texte), attendu)

    def test_refus(self):
        cas = [
            ("lanquet5-client --count 5 > f\n", False),
            ("apt-get update && apt-get install -y x\n", True),
            ("sudo systemctl restart lanquet5\n", True),
            ("python3 -m pip install --no-index roue.whl\n", True),
            ("python3 -m lanquet5 --count 5\n", False),
            ("cmake -S . -B b && cmake --build b\n", True),
        ]
        for texte, refuse in cas:
            with self.subTest(texte=texte):
                self.assertEqual(refus(texte) is not None, refuse)


class DocumentsTest(unittest.TestCase):
    def test_blocs_marques(self):
        """Each block marked as run elsewhere is run there."""
        for document in documents():
            for bloc in blocs(document):
                if bloc.essai is None:
                    continue
                with self.subTest(bloc=str(bloc)):
                    faute = verifie_marque(bloc)
                    self.assertIsNone(faute, "%s, marked '%s':\n%s" % (bloc, bloc.essai, bloc.texte))

    def test_blocs_executes(self):
        """Each block with no mark, run as a reader runs it, against the
        server and the simulated interface."""
        a_executer = [b for d in documents() for b in blocs(d) if b.essai is None]
        if not a_executer:
            return
        if os.environ.get(DANS_L_ESPACE) != "1":
            self.dans_un_espace_a_soi()
            return
        for nom, binaire in (("LANQUET5_BIN", LANQUET5), ("TAVIX_SIM_BIN", TAVIX_SIM), ("LANQUET5_CLIENT_BIN", CLIENT)):
            self.assertTrue(binaire and os.access(binaire, os.X_OK), "%s names no program: %r" % (nom, binaire))
        procs = Processes()
        self.addCleanup(procs.stop_all)
        tmp = tempfile.TemporaryDirectory(prefix="lanquet5-documents-")
        self.addCleanup(tmp.cleanup)
        sim = Simulateur(procs, TAVIX_SIM, tmp.name, "--voie", "0=sinus,periode=2,amplitude=1500")
        Serveur(procs, LANQUET5, tmp.name, sim.device, PORT)
        env = dict(os.environ, PATH=chemin(), PYTHONPATH=os.path.join(SOURCE, "python"), LANG="C.UTF-8")
        for n, bloc in enumerate(a_executer):
            with self.subTest(bloc=str(bloc)):
                dossier = os.path.join(tmp.name, "bloc%d" % n)
                self.assertIsNone(refus(bloc.texte), "%s:\n%s" % (bloc, bloc.texte))
                shutil.copytree(os.path.join(SOURCE, "examples"), dossier)
                self.execute(bloc, dossier, env)

    def execute(self, bloc, dossier, env):
        debut = time.monotonic()
        p = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", bloc.texte], cwd=dossier, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             start_new_session=True)
        try:
            sortie, _ = p.communicate(timeout=DELAI_BLOC * SLOWDOWN)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            sortie, _ = p.communicate()
            self.fail("%s did not end within %.0f s:\n%s\nit printed:\n%s"
                      % (bloc, DELAI_BLOC * SLOWDOWN, bloc.texte, sortie.decode("utf-8", "replace")))
        finally:
            # What the block left running in the background.
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        sys.stderr.write("[ bloc ] %s: status %d in %.1f s\n" % (bloc, p.returncode, time.monotonic() - debut))
        self.assertEqual(p.returncode, 0, "%s ended with status %d:\n%s\nit printed:\n%s"
                         % (bloc, p.returncode, bloc.texte, sortie.decode("utf-8", "replace")))

    def dans_un_espace_a_soi(self):
        """This test again, in a network namespace of its own where port
        2000 is free: as root, or as a user mapped to root in a user
        namespace of its own."""
        env = dict(os.environ, **{DANS_L_ESPACE: "1"})
        argv = [sys.executable, os.path.abspath(__file__), "DocumentsTest.test_blocs_executes"]
        for unshare in (["unshare", "--net"], ["unshare", "--map-root-user", "--net"]):
            essai = subprocess.run(unshare + ["true"], capture_output=True)
            if essai.returncode == 0:
                r = subprocess.run(unshare + argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(r.returncode, 0, r.stdout.decode("utf-8", "replace"))
                sys.stderr.write(r.stdout.decode("utf-8", "replace"))
                return
        raise unittest.SkipTest("no network namespace can be made here: %s" % essai.stderr.decode().strip())


def boucle_locale_allumee():
    """A new network namespace has its loopback down."""
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sh14x", b"lo", 0))
        drapeaux = struct.unpack("16sh14x", ifreq)[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh14x", b"lo", drapeaux | IFF_UP))


if __name__ == "__main__":
    if os.environ.get(DANS_L_ESPACE) == "1":
        boucle_locale_allumee()
    resultat = unittest.main(exit=False).result
    if not resultat.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if resultat.skipped else 0)
