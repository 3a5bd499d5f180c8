"""lanquet5.exe and lanquet5-client.exe as built for Windows, run under Wine:
the server in a console of 80x25 with its COM ports on tavix-sim's
pseudo-terminals and Linux clients on loopback; the client against the
Linux server beside the Linux client. What they must show and send is what
the Linux build shows and sends (tests/ecran_test.cpp, client_test.cpp).

CTest runs each case as a test of its own, after "--prefixe" has made the
run's Wine prefix and before "--fin" ends its wineserver. The environment
names the programs: LANQUET5_WINDOWS_DIR, LANQUET5_WINE_PREFIX, and the
Linux build's LANQUET5_BIN, TAVIX_SIM_BIN, LANQUET5_CLIENT_BIN."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import banc_wine  # noqa: E402
from banc_wine import (SLOWDOWN, Lecteur, acceuil, com_link, exe, listening, nom_machine, point_com,  # noqa: E402
                       port_free, serveur_windows, texte_occupe, wait_for, wine_env)
from banc_web import Processes, Serveur, Simulateur, _socket_inodes, free_port  # noqa: E402

SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LANQUET5 = os.environ.get("LANQUET5_BIN", "")
TAVIX_SIM = os.environ.get("TAVIX_SIM_BIN", "")
CLIENT = os.environ.get("LANQUET5_CLIENT_BIN", "")
RECORD = 18


def blancs(n):
    return " " * n


class ServeurSousWine(unittest.TestCase):
    """Each case has COM ports of its own (its number and the next), so that
    cases can share the prefix side by side."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lanquet5-windows-")
        self.addCleanup(self.tmp.cleanup)
        self.procs = Processes()
        self.addCleanup(self.procs.stop_all)
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])

    def nulle_part(self, com):
        """COMcom leads to no device."""
        point_com(com, os.path.join(self.tmp.name, "rien-com%d" % com))

    def simulateur(self, com, *options):
        return Simulateur(self.procs, TAVIX_SIM, self.tmp.name, "--link", com_link(com), *options)

    def serveur(self, com, *args, nom="COM%d", name="serveur"):
        """lanquet5.exe on COMcom (named as nom gives it), COMcom+1 leading
        nowhere, on a free port."""
        self.nulle_part(com + 1)
        self.port = free_port()
        console = serveur_windows(self.tmp.name, com, com + 1, self.port, *args, name=name,
                                  extra_env={"LANQUET5_COM1": nom % com} if not banc_wine.LINUX_STAND_IN else None)
        self.addCleanup(console.close)
        return console

    def en_service(self, console):
        """Waits for the server to listen and its measurement thread to run."""
        console.wait_screen("the server serving", lambda e: e.text(1, 18, 18) == "Thread_emet actif "
                            and listening(self.port), seconds=90)

    def client(self):
        c = Lecteur(self.port)
        self.sockets.append(c)
        return c

    def appels(self, console, n):
        console.wait_text("appels en cours %d" % n)

    def indices(self, sim):
        """k of each reply the simulator logged, by its bytes; replies repeat
        after 4096, so the latest k for the same bytes."""
        return {h: k for k, h in sim.replies()}

    def test_image_de_demarrage(self):
        self.simulateur(3)
        console = self.serveur(3)
        self.en_service(console)
        # The identification row comes after the banner; the status row once
        # the acceptor has started.
        e = console.wait_screen("the status and identification rows",
                                lambda e: e.text(50, 22, 17) == "appels en cours 0" and acceuil() in e.row(23))
        tirets = "-" * 69
        port = str(self.port)
        appel = (" APPEL PAR :     applet java ou tout autre application sur socket port " + port
                 + (" ..." if len(port) <= 4 else " ..") + blancs(80))[:80]
        rangs = [
            (0, tirets + blancs(11)),
            (1, "   Fournisseur d'Tavix sur TCP/IP socket sous Windows95 version 4.0" + blancs(13)),
            (2, blancs(80)),
            (3, appel),
            (4, blancs(80)),
            (5, "                 version limitée à 20 connexions simultanées ..." + blancs(16)),
            (6, "  syntaxe : lanquet5 [[n] 1]   n: attente entre 2 mesures[50..1000ms], 1: Bavard"),
            (7, blancs(80)),
            (8, "    Pour Arrêter taper   'fin'" + blancs(50)),
            (9, tirets + blancs(11)),
        ] + [(r, blancs(80)) for r in range(10, 14)] + [(24, blancs(80))]
        for r, texte in rangs:
            self.assertEqual(e.row(r), texte, "row %d\n%s" % (r, e.dump()))
        self.assertEqual(e.text(0, 23, len(acceuil())), acceuil(), e.dump())
        self.assertEqual(e.title, ("Serveur d'tavix sur " + nom_machine())[:99], e.dump())
        # Colours: the banner bright white on black, blank cells in the
        # console's own colours, the message band yellow on black, the status
        # and identification rows light red on bright white.
        couleurs = [(c, 0, 0x0F) for c in range(69)] + [
            (69, 0, -1), (0, 2, -1), (78, 3, 0x0F), (79, 3, -1), (0, 7, 0x0F), (1, 7, -1), (4, 8, 0x0F),
            (1, 18, 0x0E), (49, 22, -1), (0, 23, 0xFC)] + [(c, 22, 0xFC) for c in range(50, 67)]
        for c, r, attendu in couleurs:
            self.assertEqual(e.attr(c, r), attendu, "cell (%d, %d)\n%s" % (c, r, e.dump()))

    def test_vingt_clients_puis_occupe(self):
        # Replies held until all are in, so that every client has the whole
        # stream from its first packet.
        sim = self.simulateur(5, "--hold")
        console = self.serveur(5)
        self.en_service(console)
        clients = [self.client() for _ in range(20)]
        self.appels(console, 20)
        # The 21st: the busy text, byte for byte, then the end of its connection.
        self.assertEqual(self.client().jusqu_a_la_fin(), texte_occupe())
        sim.release()
        recus = [c.paquets(6) for c in clients]
        for i, r in enumerate(recus):
            self.assertEqual(r, recus[0], "client %d" % i)
        indices = self.indices(sim)
        precedent = None
        for p in recus[0]:
            self.assertEqual(p[0], 0, p.hex())
            self.assertIn(p[5:].hex(), indices, "a reply the simulator never sent: %s" % p.hex())
            k = indices[p[5:].hex()]
            if precedent is not None:
                self.assertGreater(k, precedent[0])
                self.assertGreater((int.from_bytes(p[1:5], "little") - precedent[1]) % 2**32, 0)
            precedent = (k, int.from_bytes(p[1:5], "little"))
        console.wait_text("appels en cours 20")

    def test_fin_puis_entree(self):
        self.simulateur(7)
        console = self.serveur(7)
        self.en_service(console)
        clients = [self.client() for _ in range(3)]
        for c in clients:
            c.paquets(1)
        console.type("fin")
        console.enter()
        for i, c in enumerate(clients):
            reste = c.jusqu_a_la_fin()
            self.assertEqual(len(reste) % RECORD, 0, "client %d: a packet cut short" % i)
        console.wait_text("c'est fini, valider")
        self.assertIsNone(console.status(), "ended before Enter")
        console.enter()
        self.assertEqual(console.wait_exit(), 0)

    def test_pas_d_interface(self):
        cas = [("COM1 and COM2 lead nowhere", 9, None),
               ("an interface that never answers the probe", 11, ["--no-id"])]
        for nom, com, options in cas:
            with self.subTest(nom):
                if options is None:
                    self.nulle_part(com)
                else:
                    self.simulateur(com, *options)
                console = self.serveur(com, name="com%d" % com)
                e = console.wait_text("Pas d'tavix, le serveur ne peut pas continuer")
                self.assertTrue(e.contains("Valider..."), e.dump())
                self.assertIsNone(console.status(), "ended before Enter\n" + e.dump())
                self.assertFalse(listening(self.port))
                console.enter()
                self.assertEqual(console.wait_exit(), 6)

    def test_interface_debranchee_puis_rebranchee(self):
        # COM13: beyond COM9, a name Windows opens only as \\.\COM13.
        sim = self.simulateur(13)
        console = self.serveur(13)
        self.en_service(console)
        clients = [self.client(), self.client()]
        for c in clients:
            c.paquets(2)
        sim.proc.send_signal(signal.SIGUSR2)
        console.wait_text("tavix perdu, recherche en cours")
        avant = max(k for k, _ in sim.replies())
        sim.proc.send_signal(signal.SIGUSR2)
        wait_for("the link pointed at the new pseudo-terminal", lambda: os.path.islink(com_link(13)))
        console.wait_text("tavix retrouve", seconds=90)
        # Past what was sent before the loss, the same clients get the
        # simulator's later replies, all the same.
        suites = []
        for i, c in enumerate(clients):
            def apres(c=c):
                p = c.paquets(1)[0]
                return self.indices(sim).get(p[5:].hex(), -1) > avant and p
            premier = wait_for("client %d served again" % i, apres, seconds=90)
            suites.append([premier] + c.paquets(3))
        self.assertEqual(suites[0], suites[1])
        self.assertIsNone(console.status())

    def test_ctrl_c(self):
        # Named in lower case, as a teacher may write it.
        self.simulateur(15)
        console = self.serveur(15, nom="com%d")
        self.en_service(console)
        clients = [self.client(), self.client()]
        for c in clients:
            c.paquets(1)
        self.assertFalse(port_free(self.port))
        console.ctrl_c()
        for i, c in enumerate(clients):
            self.assertEqual(len(c.jusqu_a_la_fin()) % RECORD, 0, "client %d: a packet cut short" % i)
        wait_for("the port released", lambda: port_free(self.port), seconds=30)
        console.wait_text("c'est fini, valider")
        console.enter()
        self.assertEqual(console.wait_exit(), 0)

    def test_reglages_dans_lanquet5_ini(self):
        """Started by a double-click, the server has no variables set: it
        takes them from lanquet5.ini beside it, the example that ships,
        edited as its comments tell (in Notepad: CRLF, a byte order mark).
        A variable set in the environment still comes first. The folder's
        name has a blank and letters outside Windows-1252, as a user's own
        folder under C:\\Users may."""
        if banc_wine.LINUX_STAND_IN:
            self.skipTest("Windows only")
        dossier = os.path.join(self.tmp.name, "Ελένη Müller", "Lanquet5")
        os.makedirs(dossier)
        programme = os.path.join(dossier, "lanquet5.exe")
        shutil.copy(exe("lanquet5"), programme)
        with open(os.path.join(SOURCE, "paquet", "windows", "lanquet5.ini"), encoding="utf-8") as f:
            exemple = f.read()
        self.simulateur(17)
        self.nulle_part(18)
        port_ini, port_env = free_port(), free_port()
        modifs = {";LANQUET5_COM1=COM1": "  LANQUET5_COM1 =\tcom17 ", ";LANQUET5_COM2=COM2": "LANQUET5_COM2=COM18",
                  ";LANQUET5_PORT=2000": "LANQUET5_PORT = %d" % port_ini}
        for avant, apres in modifs.items():
            self.assertIn(avant, exemple)
            exemple = exemple.replace(avant, apres)
        with open(os.path.join(dossier, "lanquet5.ini"), "wb") as f:
            f.write(b"\xef\xbb\xbf" + exemple.replace("\n", "\r\n").encode("utf-8"))
        for nom, env, port in (("from the file", {}, port_ini), ("the environment first", {"LANQUET5_PORT": str(port_env)}, port_env)):
            with self.subTest(nom):
                self.port = port
                console = serveur_windows(self.tmp.name, None, None, None, extra_env=env, programme=programme,
                                          name="ini%d" % port)
                self.addCleanup(console.close)
                self.en_service(console)
                self.assertTrue(console.ecran().contains("socket port %d" % port))
                self.client().paquets(2)
                console.type("fin")
                console.enter()
                console.wait_text("c'est fini, valider")
                console.enter()
                self.assertEqual(console.wait_exit(), 0)


class ClientSousWine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lanquet5-windows-client-")
        self.addCleanup(self.tmp.cleanup)
        self.procs = Processes()
        self.addCleanup(self.procs.stop_all)

    def test_meme_sortie_que_le_client_linux(self):
        """Both clients read the same eight packets: the simulator holds its
        replies until every reader is in. Those without --count end when the
        server stops."""
        def lu(base, ext=".out"):
            with open(base + ext, "rb") as f:
                return f.read()

        def sans_heure(sortie):
            # heure_utc is each reader's own receive time; the rest is the same.
            lignes = sortie.split(b"\n")
            for i, ligne in enumerate(lignes):
                champs = ligne.split(b",")
                if len(champs) > 2 and champs[1] != b"heure_utc":
                    self.assertRegex(champs[1], rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                    champs[1] = b"HEURE"
                lignes[i] = b",".join(champs)
            return b"\n".join(lignes)

        sim = Simulateur(self.procs, TAVIX_SIM, self.tmp.name, "--hold", "--silent-after", "8")
        serveur = Serveur(self.procs, LANQUET5, self.tmp.name, sim.device, free_port())
        variantes = [["--count", "8"], ["--csv", "--count=8"], [], ["--csv"]]
        # The server's sockets before the readers: each one it admits adds one.
        avant = len(_socket_inodes(serveur.proc.pid))
        lecteurs = []
        for args in variantes:
            argv = [*args, "127.0.0.1", str(serveur.port)]
            paire = []
            windows = [CLIENT] if banc_wine.LINUX_STAND_IN else ["wine", exe("lanquet5-client")]
            for nom, cmd, env in (("linux", [CLIENT], None), ("windows", windows, wine_env())):
                base = os.path.join(self.tmp.name, "%s-%d" % (nom, len(lecteurs)))
                out, err = self.procs.log_file(base + ".out"), self.procs.log_file(base + ".err")
                p = self.procs.start([*cmd, *argv], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
                paire.append((p, base))
            lecteurs.append((args, paire))
        def admis():
            for args, paire in lecteurs:
                for p, base in paire:
                    if p.poll() is not None:
                        raise AssertionError("%s %s ended (%d): %r" % (base, args, p.returncode, lu(base, ".err")))
            return len(_socket_inodes(serveur.proc.pid)) == avant + 2 * len(variantes)

        wait_for("the eight readers admitted", admis, seconds=90)
        sim.release()

        # The uncounted readers have the eight packets; then the server stops.
        for args, paire in lecteurs:
            if "--count" not in " ".join(args):
                for p, base in paire:
                    attendu = 8 + (1 if args else 0)
                    wait_for("%s: %d lines" % (base, attendu), lambda: lu(base).count(b"\n") >= attendu, seconds=60)
        self.assertEqual(serveur.stop(), 0)
        for args, ((linux, base_l), (windows, base_w)) in lecteurs:
            with self.subTest(args=args):
                self.assertEqual(windows.wait(timeout=60 * SLOWDOWN), linux.wait(timeout=60 * SLOWDOWN), lu(base_w, ".err"))
                self.assertEqual(linux.returncode, 0 if "--count" in " ".join(args) else 1)
                self.assertEqual(sans_heure(lu(base_w)), sans_heure(lu(base_l)))
                self.assertEqual(len(lu(base_l).splitlines()), 8 + (1 if "--csv" in args else 0))
                self.assertEqual(lu(base_w, ".err"), lu(base_l, ".err"))


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("--prefixe", "--fin"):
        if sys.argv[1] == "--fin":
            if banc_wine.PREFIX and os.path.isdir(banc_wine.PREFIX):
                banc_wine.stop_wineserver()
            return 0
        # No prefix of 700 MB for a build dir that has neither program.
        if all(exe(n) is None for n in ("lanquet5", "lanquet5-client")):
            banc_wine.skip_or_fail_if_missing(["lanquet5", "lanquet5-client"])
        banc_wine.skip_or_fail_if_missing()
        debut = time.monotonic()
        banc_wine.prepare_prefix()
        banc_wine.keep_wineserver()
        print("prefix ready in %.1f s" % (time.monotonic() - debut))
        return 0
    if not all((LANQUET5, TAVIX_SIM, CLIENT)):
        print("LANQUET5_BIN, TAVIX_SIM_BIN and LANQUET5_CLIENT_BIN must be set")
        return 2
    # The cases of one class need only its program.
    cas = [a for a in sys.argv[1:] if not a.startswith("-")]
    programmes = set()
    if not cas or any(c.startswith("ServeurSousWine") for c in cas):
        programmes.add("lanquet5")
    if not cas or any(c.startswith("ClientSousWine") for c in cas):
        programmes.add("lanquet5-client")
    banc_wine.skip_or_fail_if_missing(sorted(programmes))
    banc_wine.prepare_prefix()
    debut = time.monotonic()
    r = unittest.main(verbosity=2, exit=False).result
    print("took %.1f s" % (time.monotonic() - debut))
    return 0 if r.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
