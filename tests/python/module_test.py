"""The Python module lanquet5: against the wire protocol's vectors, against
a loopback peer that cuts and spoils the stream as the real server cannot
be made to, and against the real server and simulator, side by side with
lanquet5-client. SOURCE_DIR, LANQUET5_BIN, TAVIX_SIM_BIN and
LANQUET5_CLIENT_BIN come from CTest."""

import io
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("SOURCE_DIR", "")
LANQUET5 = os.environ.get("LANQUET5_BIN", "")
TAVIX_SIM = os.environ.get("TAVIX_SIM_BIN", "")
CLIENT = os.environ.get("LANQUET5_CLIENT_BIN", "")

sys.path.insert(0, os.path.join(SOURCE, "python"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "navigateur"))
import lanquet5  # noqa: E402
import lanquet5.simulateur  # noqa: E402
from banc_web import SLOWDOWN, Processes, Serveur, Simulateur, _tcp_entries, free_port, wait_for  # noqa: E402

MODULE_ENV = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"))


def vecteurs():
    """The vectors file, as lists of fields by kind."""
    par_genre = {}
    with open(os.path.join(SOURCE, "protocole", "vecteurs.txt")) as f:
        for ligne in f:
            ligne = ligne.strip()
            if ligne and not ligne.startswith("#"):
                genre, *champs = ligne.split(" ")
                par_genre.setdefault(genre, []).append(champs)
    return par_genre


VECTEURS = vecteurs()
PAQUETS = [bytes.fromhex(v[0]) for v in VECTEURS["paquet"]]
# The simulator's replies repeat after 4096: which k each one is.
INDICE = {lanquet5.simulateur.releve(k): k for k in range(4096)}


class PairFactice:
    """A loopback peer that sends every caller the same bytes, in pieces of
    the given size, then hangs up: the cuts, spoiled records and foreign
    talk the real server never sends."""

    def __init__(self, donnees, morceau=None):
        self.donnees = donnees
        self.morceau = morceau or len(donnees) or 1
        self.ecoute = socket.socket()
        self.ecoute.bind(("127.0.0.1", 0))
        self.ecoute.listen(8)
        self.port = self.ecoute.getsockname()[1]
        self.fils = [threading.Thread(target=self._accepte, daemon=True)]
        self.fils[0].start()

    def _accepte(self):
        while True:
            try:
                c, _ = self.ecoute.accept()
            except OSError:
                return
            t = threading.Thread(target=self._sert, args=(c,), daemon=True)
            self.fils.append(t)
            t.start()

    def _sert(self, c):
        with c:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                for i in range(0, len(self.donnees), self.morceau):
                    c.sendall(self.donnees[i:i + self.morceau])
                    # Apart in time, so that the reader's receives see the cuts.
                    if self.morceau < len(self.donnees):
                        time.sleep(0.001)
            except OSError:
                pass

    def close(self):
        self.ecoute.close()


class PairLent:
    """A loopback peer that sends every caller debut at once, then goutte a
    byte at a time with pause between, and keeps the connection open until
    closed: an idle or trickling peer, which a real server is not."""

    def __init__(self, debut=b"", goutte=b"", pause=0.1):
        self.debut, self.goutte, self.pause = debut, goutte, pause
        self.fin = threading.Event()
        self.ecoute = socket.socket()
        self.ecoute.bind(("127.0.0.1", 0))
        self.ecoute.listen(8)
        self.port = self.ecoute.getsockname()[1]
        threading.Thread(target=self._accepte, daemon=True).start()

    def _accepte(self):
        while True:
            try:
                c, _ = self.ecoute.accept()
            except OSError:
                return
            threading.Thread(target=self._sert, args=(c,), daemon=True).start()

    def _sert(self, c):
        with c:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                c.sendall(self.debut)
                for b in self.goutte:
                    if self.fin.wait(self.pause):
                        return
                    c.sendall(bytes([b]))
            except OSError:
                return
            self.fin.wait()

    def close(self):
        self.fin.set()
        self.ecoute.close()


def jusqu_a_l_erreur(flux, secondes=30):
    """(packets, exception) of reading flux to its end, in a thread so that
    a reader that would wait for ever fails the test at the deadline."""
    fin = {"paquets": [], "erreur": None}

    def lit():
        try:
            for p in flux:
                fin["paquets"].append(p)
        except Exception as e:  # noqa: BLE001 - the test looks at it
            fin["erreur"] = e

    fil = threading.Thread(target=lit, daemon=True)
    fil.start()
    fil.join(secondes * SLOWDOWN)
    if fil.is_alive():
        raise AssertionError("still reading after %.0f s, %d packets in" % (secondes * SLOWDOWN, len(fin["paquets"])))
    return fin["paquets"], fin["erreur"]


def lance(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=60 * SLOWDOWN, **kw)


def module(*args):
    return lance([sys.executable, "-m", "lanquet5", *args], env=MODULE_ENV)


class Vecteurs(unittest.TestCase):
    """The same vectors as the C++ wire module and the page."""

    def test_paquets(self):
        for hexa, tick, releve in VECTEURS["paquet"]:
            with self.subTest(paquet=hexa):
                self.assertEqual(lanquet5.decode(bytes.fromhex(hexa)), (int(tick), bytes.fromhex(releve)))
        # Back to back, as on the stream.
        attendus = [lanquet5.decode(p) for p in PAQUETS]
        self.assertEqual(list(lanquet5.lire(io.BytesIO(b"".join(PAQUETS)))), attendus)

    def test_texte_occupe(self):
        for hexa, utf8, acceuil in VECTEURS["occupe"]:
            with self.subTest(acceuil=bytes.fromhex(acceuil)):
                with self.assertRaises(lanquet5.Occupe) as e:
                    list(lanquet5.lire(io.BytesIO(bytes.fromhex(hexa))))
                self.assertEqual(e.exception.texte, bytes.fromhex(utf8).decode("utf-8"))
                self.assertEqual(e.exception.octets, bytes.fromhex(hexa))
                # Printed, it shows its carriage return and cannot move the cursor.
                montre = str(e.exception)
                self.assertEqual(montre, e.exception.lisible)
                self.assertFalse([c for c in montre if ord(c) < 0x20 or ord(c) == 0x7F], montre)
                self.assertTrue(montre.endswith("\\rl"), montre)

    def test_releves_du_simulateur(self):
        for k, releve in VECTEURS["simule"]:
            with self.subTest(k=k):
                octets = lanquet5.simulateur.releve(int(k))
                self.assertEqual(octets.hex(), releve)
                self.assertEqual(lanquet5.simulateur.sequence(octets), int(k) % 256)
                self.assertEqual(lanquet5.simulateur.canaux(octets),
                                 [int.from_bytes(octets[1 + 2 * j:3 + 2 * j], "little") for j in range(6)])

    def test_un_enregistrement_qui_n_est_pas_un_paquet(self):
        for record, message in [(PAQUETS[0][:17], "18 bytes, not 17"), (PAQUETS[0] + b"\0", "not 19"),
                                (b"\x01" + PAQUETS[0][1:], "zero byte, not 0x01")]:
            with self.subTest(record=record.hex()):
                with self.assertRaisesRegex(ValueError, message):
                    lanquet5.decode(record)


class FluxDecoupes(unittest.TestCase):
    """Whole records however TCP cuts them; a clear error when they are no
    records; the end of the stream ends the generator."""

    def lit(self, donnees, morceau=None):
        pair = PairFactice(donnees, morceau)
        self.addCleanup(pair.close)
        return lanquet5.paquets("127.0.0.1", pair.port, timeout=20 * SLOWDOWN)

    def test_decoupages(self):
        attendus = [lanquet5.decode(p) for p in PAQUETS]
        for morceau in (1, 5, 17, 19, 35, None):
            with self.subTest(morceau=morceau):
                self.assertEqual(list(self.lit(b"".join(PAQUETS), morceau)), attendus)

    def test_fin_au_milieu_d_un_paquet(self):
        self.assertEqual(list(self.lit(PAQUETS[0] + PAQUETS[1] + PAQUETS[2][:10], 7)),
                         [lanquet5.decode(PAQUETS[0]), lanquet5.decode(PAQUETS[1])])

    def test_flux_decale(self):
        flux = self.lit(PAQUETS[0] + PAQUETS[1][1:] + PAQUETS[2] + PAQUETS[3], 3)
        self.assertEqual(next(flux), lanquet5.decode(PAQUETS[0]))
        with self.assertRaisesRegex(ValueError, "after 1 packet, one starts with 0x[0-9a-f]{2} instead of 0"):
            next(flux)

    def test_pas_un_serveur_lanquet5(self):
        with self.assertRaisesRegex(ValueError, "not a lanquet5 server; it sent 17 bytes"):
            next(self.lit(b"HTTP/1.1 200 OK\r\n", 4))


class Delai(unittest.TestCase):
    """paquets(delai=...): Silence, a TimeoutError, when no whole packet has
    come for that long, however the bytes trickle; the connection closed."""

    def pair(self, *args):
        pair = PairLent(*args)
        self.addCleanup(pair.close)
        return pair

    def test_pair_muet(self):
        pair = self.pair()
        # Alone, and beside a longer timeout on each receive, which must not
        # hide it.
        for timeout in (None, 60 * SLOWDOWN):
            with self.subTest(timeout=timeout):
                debut = time.monotonic()
                recus, e = jusqu_a_l_erreur(lanquet5.paquets("127.0.0.1", pair.port, timeout=timeout, delai=0.5))
                self.assertGreaterEqual(time.monotonic() - debut, 0.5)
                self.assertEqual(recus, [])
                self.assertIsInstance(e, lanquet5.Silence)
                self.assertIsInstance(e, TimeoutError)
                self.assertEqual((e.delai, e.recus), (0.5, 0))
                self.assertEqual(str(e), "no packet for 0.5 s from 127.0.0.1 port %d after 0 packets: is the "
                                         "interface plugged in and switched on?" % pair.port)

    def test_paquet_goutte_a_goutte(self):
        # One packet at once, then packets a byte every 0.1 s: each takes 1.7 s
        # to be whole, so none comes within the delai, though bytes never stop.
        pair = self.pair(PAQUETS[0], b"".join(PAQUETS[1:]) * 4, 0.1)
        recus, e = jusqu_a_l_erreur(lanquet5.paquets("127.0.0.1", pair.port, delai=0.8))
        self.assertIsInstance(e, lanquet5.Silence, e)
        # A stalled reader may find a second one whole when it wakes.
        self.assertIn(len(recus), (1, 2))
        self.assertEqual(recus[0], lanquet5.decode(PAQUETS[0]))
        self.assertEqual(e.recus, len(recus))

    def test_timeout_plus_court_que_le_delai(self):
        # The timeout on each receive still says what it always said.
        pair = self.pair()
        recus, e = jusqu_a_l_erreur(lanquet5.paquets("127.0.0.1", pair.port, timeout=0.3, delai=60 * SLOWDOWN))
        self.assertIsInstance(e, socket.timeout)
        self.assertNotIsInstance(e, lanquet5.Silence)

    def test_sans_delai_le_flux_entier(self):
        # Without a delai a slow stream is read whole, as before.
        pair = self.pair(b"", PAQUETS[0] + PAQUETS[1], 0.01)
        flux = lanquet5.paquets("127.0.0.1", pair.port)
        self.assertEqual([next(flux), next(flux)], [lanquet5.decode(PAQUETS[0]), lanquet5.decode(PAQUETS[1])])
        flux.close()

    def test_mauvais_delais(self):
        for delai in (0, -1, float("nan"), float("inf"), "5", True, [5]):
            with self.subTest(delai=delai):
                with self.assertRaisesRegex(ValueError, "delai must be a positive number of seconds"):
                    lanquet5.paquets("127.0.0.1", 1, delai=delai)
        with self.assertRaisesRegex(ValueError, "delai needs a socket"):
            next(lanquet5.lire(io.BytesIO(b"".join(PAQUETS)), delai=1))


class ServeurReel(unittest.TestCase):
    """The module against the real server and the simulated interface."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lanquet5-python-")
        self.addCleanup(self.tmp.cleanup)
        self.procs = Processes()
        self.addCleanup(self.procs.stop_all)

    def serveur(self, *options):
        self.sim = Simulateur(self.procs, TAVIX_SIM, self.tmp.name, *options)
        return Serveur(self.procs, LANQUET5, self.tmp.name, self.sim.device, free_port())

    def test_paquets_du_simulateur(self):
        serveur = self.serveur()
        recus = []
        for p in lanquet5.paquets("127.0.0.1", serveur.port, timeout=20 * SLOWDOWN):
            recus.append(p)
            if len(recus) == 6:
                break
        # Replies of the simulator's in its order, ticks going forward. A
        # reply later than the server waits for costs its cycle's packet: a
        # stalled machine may skip one.
        for i, p in enumerate(recus):
            self.assertIn(p.octets, INDICE)
            if i:
                self.assertIn((INDICE[p.octets] - INDICE[recus[i - 1].octets]) % 4096, range(1, 100))
                self.assertGreater((p.tick - recus[i - 1].tick) % 2**32, 0)
        # The loop's break closed the connection: the server lets the place go.
        wait_for("the place freed", lambda: serveur.accepted() == 0)

    def test_serveur_plein(self):
        serveur = self.serveur()
        places = []
        self.addCleanup(lambda: [s.close() for s in places])
        for _ in range(20):
            places.append(socket.create_connection(("127.0.0.1", serveur.port)))
        wait_for("20 clients admitted", lambda: serveur.accepted() == 20)
        with self.assertRaises(lanquet5.Occupe) as e:
            next(lanquet5.paquets("127.0.0.1", serveur.port, timeout=20 * SLOWDOWN))
        acceuil = ("TAVIX (LX2 ou Nomade ou LX4) present sur " + (socket.gethostname() or "(machine sans nom)"))[:99]
        self.assertEqual(e.exception.texte, "Serveur d'Tavix <%s>; Tavix occupé, rappeler ! \rl" % acceuil)
        self.assertIn("occupé", str(e.exception))
        # The command says so as lanquet5-client does.
        r = module("127.0.0.1", str(serveur.port))
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("occupé, rappeler ! \\rl", r.stderr.decode())

    def test_le_serveur_s_arrete(self):
        serveur = self.serveur()
        flux = lanquet5.paquets("127.0.0.1", serveur.port, timeout=20 * SLOWDOWN)
        next(flux)
        self.assertEqual(serveur.stop(), 0)
        # What was sent before the end is still read; then the generator ends.
        restants = list(flux)
        self.assertLess(len(restants), 100)

    def test_delai_interface_retenue(self):
        """The simulator holds its replies: the server stays connected and
        silent; the delai ends the wait and closes the connection."""
        serveur = self.serveur("--hold")
        recus, e = jusqu_a_l_erreur(lanquet5.paquets("127.0.0.1", serveur.port, delai=1))
        self.assertEqual(recus, [])
        self.assertIsInstance(e, lanquet5.Silence, e)
        self.assertIn("no packet for 1 s from 127.0.0.1 port %d after 0 packets" % serveur.port, str(e))
        # The module closed its end: the server's, which sends nothing until
        # the interface answers and so learns of it only then, waits to close.
        wait_for("the connection closed by the module",
                 lambda: _tcp_entries(serveur.port, "08") and not _tcp_entries(serveur.port, "01"))

    def test_delai_apres_des_paquets(self):
        """Packets, then an interface gone silent: the delai runs from the
        last packet, not from the start."""
        serveur = self.serveur("--hold", "--silent-after", "3")
        fin = {}
        fil = threading.Thread(target=lambda: fin.update(r=jusqu_a_l_erreur(
            lanquet5.paquets("127.0.0.1", serveur.port, delai=5 * SLOWDOWN))), daemon=True)
        fil.start()
        wait_for("the reader admitted", lambda: serveur.accepted() == 1)
        self.sim.release()
        fil.join(60 * SLOWDOWN)
        recus, e = fin["r"]
        self.assertIsInstance(e, lanquet5.Silence, e)
        # A stalled machine may cost one cycle's packet.
        self.assertIn(len(recus), (2, 3))
        self.assertEqual(e.recus, len(recus))

    def test_csv_comme_lanquet5_client(self):
        """Both clients on the same packets: the simulator holds its replies
        until all four readers are in, then sends exactly eight."""
        serveur = self.serveur("--hold", "--silent-after", "8")
        lecteurs = []
        for args in (["--csv"], []):
            argv = [*args, "--count", "8", "127.0.0.1", str(serveur.port)]
            lecteurs.append((args, self.procs.start([CLIENT, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE),
                             self.procs.start([sys.executable, "-m", "lanquet5", *argv], env=MODULE_ENV,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
        wait_for("the four readers admitted", lambda: serveur.accepted() == 4)
        self.sim.release()
        for args, client, python in lecteurs:
            with self.subTest(args=args):
                attendu, erreurs = client.communicate(timeout=30 * SLOWDOWN)
                self.assertEqual(client.returncode, 0, erreurs)
                sortie, erreurs = python.communicate(timeout=30 * SLOWDOWN)
                self.assertEqual(python.returncode, 0, erreurs)
                self.assertEqual(len(attendu.splitlines()), 8 + (1 if args else 0))
                self.assertEqual(sortie, attendu)


class CommeLeClient(unittest.TestCase):
    """python3 -m lanquet5 and lanquet5-client on the same stream: the same
    output byte for byte, the same exit status."""

    def test_memes_sorties(self):
        flux = {"ticks that wrap, then the end": (b"".join(PAQUETS), 5),
                "a full server": (bytes.fromhex(VECTEURS["occupe"][1][0]), None),
                "out of step": (PAQUETS[0] + PAQUETS[1][2:] + PAQUETS[2], 4)}
        for nom, (donnees, morceau) in flux.items():
            pair = PairFactice(donnees, morceau)
            self.addCleanup(pair.close)
            for args in (["--csv"], [], ["--csv", "--count", "3"]):
                with self.subTest(flux=nom, args=args):
                    argv = [*args, "127.0.0.1", str(pair.port)]
                    attendu = lance([CLIENT, *argv])
                    r = module(*argv)
                    self.assertEqual(r.stdout, attendu.stdout)
                    self.assertEqual(r.returncode, attendu.returncode, r.stderr)
                    if args == ["--csv"]:
                        # lanquet5.csv() in a program writes the same.
                        sortie = io.StringIO()
                        try:
                            lanquet5.csv("127.0.0.1", pair.port, sortie=sortie)
                        except (lanquet5.Occupe, ValueError):
                            pass
                        self.assertEqual(sortie.getvalue().encode(), attendu.stdout)

    def test_comme_sous_windows(self):
        # What Linux cannot give and Windows does: no SIGPIPE in the signal
        # module, and a standard output that turns "\n" into "\r\n".
        pair = PairFactice(b"".join(PAQUETS[:3]))
        self.addCleanup(pair.close)
        argv = ["--csv", "--count", "3", "127.0.0.1", str(pair.port)]
        attendu = lance([CLIENT, *argv])
        windows = ("import runpy, signal, sys; del signal.SIGPIPE; sys.stdout.reconfigure(newline='\\r\\n'); "
                   "sys.argv[0] = 'lanquet5'; runpy.run_module('lanquet5', run_name='__main__')")
        r = lance([sys.executable, "-c", windows, *argv], env=MODULE_ENV)
        self.assertEqual(r.stdout, attendu.stdout, r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_mauvais_arguments(self):
        for args in (["--count", "0"], ["--count"], ["--csv=1"], ["--bogus"], ["h", "65536"], ["h", "1", "2"], [""]):
            with self.subTest(args=args):
                self.assertEqual((module(*args).returncode, lance([CLIENT, *args]).returncode), (2, 2))


if __name__ == "__main__":
    if not all((SOURCE, LANQUET5, TAVIX_SIM, CLIENT)):
        print("SOURCE_DIR, LANQUET5_BIN, TAVIX_SIM_BIN and LANQUET5_CLIENT_BIN must be set")
        sys.exit(2)
    unittest.main(verbosity=2)
