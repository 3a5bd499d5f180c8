"""The Python module lanquet5: against the wire protocol's vectors, against
a loopback peer that cuts and spoils the stream as the real server cannot
be made to, and against the real server and simulator, side by side with
lanquet5-client. SOURCE_DIR, LANQUET5_BIN, TAVIX_SIM_BIN and
LANQUET5_CLIENT_BIN come from CTest."""

import datetime
import io
import os
import pickle
import re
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
# The case table the C++ readers are held to too.
VOIES_CAS = os.environ.get("LANQUET5_VOIES_CAS") or os.path.join(SOURCE, "protocole", "voies-cas.txt")
VOIES_SIMULATEUR = os.path.join(SOURCE, "examples", "voies-simulateur.voies")
HEURE_ISO = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z")


def sans_heure(sortie, test=None):
    """A reader's CSV without its heure_utc column, which each reader fills
    from its own clock and so cannot agree byte for byte with another's;
    every other column must. Given a test, the column is checked to hold a
    time on every row."""
    lignes = sortie.split(b"\n")
    if not lignes[0].startswith(b"tick,heure_utc,"):
        if test is not None:
            test.fail("no heure_utc column: %r" % lignes[0])
        return sortie
    for i, ligne in enumerate(lignes):
        champs = ligne.split(b",")
        if len(champs) > 1:
            if test is not None and i:
                test.assertRegex(champs[1].decode(), "^" + HEURE_ISO.pattern + "$")
            del champs[1]
        lignes[i] = b",".join(champs)
    return b"\n".join(lignes)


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


def cas_des_voies():
    """The case table's cases: name, file's bytes, reason or None, reply,
    [(heading, value)]."""
    tous = []
    dans_fichier = False
    with open(VOIES_CAS, "rb") as f:
        lignes = f.read().split(b"\n")
    for l in lignes[:-1] if lignes[-1] == b"" else lignes:
        if not l.startswith(b"@@ "):
            if dans_fichier:
                tous[-1]["fichier"] += l + b"\n"
            continue
        d = l[3:].decode("utf-8")
        dans_fichier = d.startswith("cas ")
        if dans_fichier:
            tous.append({"nom": d[4:], "fichier": b"", "erreur": None, "releve": None, "valeurs": []})
        elif d.startswith("erreur "):
            tous[-1]["erreur"] = d[7:]
        elif d.startswith("releve "):
            tous[-1]["releve"] = bytes.fromhex(d[7:])
        elif d.startswith("valeur "):
            entete, _, valeur = d[7:].rpartition(" = ")
            tous[-1]["valeurs"].append((entete, float(valeur)))
    return tous


class Fichiers(unittest.TestCase):
    """Files a teacher or a student writes and hands the module."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lanquet5-fichiers-")
        self.addCleanup(self.tmp.cleanup)

    def ecrit(self, nom, donnees):
        chemin = os.path.join(self.tmp.name, nom)
        with open(chemin, "wb") as f:
            f.write(donnees)
        return chemin

    def refus(self, chemin, exception=lanquet5.FichierVoies, lit=lanquet5.voies):
        with self.assertRaises(exception) as e:
            lit(chemin)
        self.assertIsInstance(e.exception, ValueError)
        return str(e.exception)


class Voies(Fichiers):
    """Channels files: the same cases as the C++ readers, then what only
    bytes can show (a byte-order mark, CR LF, bytes that are no UTF-8, size)."""

    def test_la_table_des_cas(self):
        tous = cas_des_voies()
        self.assertGreater(len(tous), 20)
        for i, cas in enumerate(tous):
            with self.subTest(cas=cas["nom"]):
                chemin = self.ecrit("cas%d.voies" % i, cas["fichier"])
                if cas["erreur"] is not None:
                    # "FICHIER, ligne N : RAISON", or "FICHIER : RAISON" for the file.
                    separateur = ", " if cas["erreur"].startswith("ligne ") else " : "
                    self.assertEqual(self.refus(chemin), chemin + separateur + cas["erreur"])
                    continue
                liste = lanquet5.voies(chemin)
                self.assertEqual([v.entete for v in liste], [e for e, _ in cas["valeurs"]])
                for v, (entete, attendue) in zip(liste, cas["valeurs"]):
                    self.assertAlmostEqual(v.valeur(cas["releve"]), attendue, delta=abs(attendue) * 1e-9, msg=entete)

    def test_les_octets_du_fichier(self):
        ligne = "Voie 0 ; 1-2 ; petit ; 0,5 ; 1 ; V".encode()
        for nom, donnees, raison in [
            ("Notepad: BOM and CR LF", b"\xef\xbb\xbf# c\r\n" + ligne + b"\r\n", None),
            ("no line feed at the end", ligne, None),
            ("a Latin-1 comment", b"# temp\xe9rature\n" + ligne + b"\n", "ligne 1 : texte qui n'est pas de l'UTF-8"),
            ("a lone CR inside a name", b"Vo\rie" + ligne[4:] + b"\n", "ligne 1 : caractère interdit dans le nom"),
            ("a tab inside a name", b"Vo\tie" + ligne[4:] + b"\n", "ligne 1 : caractère interdit dans le nom"),
            ("a surrogate's bytes", b"\xed\xa0\x80" + ligne + b"\n", "ligne 1 : texte qui n'est pas de l'UTF-8"),
            ("64 Kio exactly", b"#" * (65536 - len(ligne) - 2) + b"\n" + ligne + b"\n", None),
            ("a byte more", b"#" * (65536 - len(ligne) - 1) + b"\n" + ligne + b"\n",
             " : fichier trop grand (64 Kio au plus)"),
            ("empty", b"", " : aucune voie"),
        ]:
            with self.subTest(nom):
                chemin = self.ecrit("f.voies", donnees)
                if raison is None:
                    self.assertEqual(lanquet5.voies(chemin), [lanquet5.Voie("Voie 0", 1, 2, False, 0.5, 1.0, "V")])
                else:
                    message = self.refus(chemin)
                    self.assertTrue(message.startswith(chemin + (raison if raison[0] == " " else ", " + raison)),
                                    message)

    def test_fichier_illisible(self):
        chemin = os.path.join(self.tmp.name, "absent.voies")
        e = self.refus(chemin)
        self.assertEqual(e, chemin + " : " + os.strerror(2))

    def test_valeurs_des_paquets(self):
        """paquets(voies=...) gives each packet its values by name, in the
        file's order, from a file's name or from voies()'s list."""
        chemin = self.ecrit("f.voies", "Numéro;0;petit;1;0;\nT;1-2;gros;0,5;-1;°C\n".encode())
        pair = PairFactice(b"".join(PAQUETS[:2]))
        self.addCleanup(pair.close)
        for choix in (chemin, lanquet5.voies(chemin)):
            with self.subTest(choix=type(choix)):
                recus = list(lanquet5.paquets("127.0.0.1", pair.port, voies=choix))
                self.assertEqual(len(recus), 2)
                for p in recus:
                    self.assertEqual(list(p.valeurs), ["Numéro", "T"])
                    self.assertEqual(p.valeurs,
                                     {"Numéro": p.octets[0], "T": (p.octets[1] * 256 + p.octets[2]) / 2 - 1})

    def test_mauvais_choix_dit_a_l_appel(self):
        # Said at the call, before any connection (nothing listens on port 1).
        chemin = self.ecrit("f.voies", b"A;0;petit;1;0;\nA;1;petit;1;0;\n")
        with self.assertRaisesRegex(lanquet5.FichierVoies, "ligne 2 : nom « A » déjà pris à la ligne 1"):
            lanquet5.paquets("127.0.0.1", 1, voies=chemin)
        for choix in (42, [], ["Voie 0"]):
            with self.subTest(choix=choix):
                with self.assertRaisesRegex(TypeError, "voies must be a channels file's name"):
                    lanquet5.paquets("127.0.0.1", 1, voies=choix)


class Heure(unittest.TestCase):
    """Each packet carries the time it came, without changing what it was."""

    def test_heure_de_reception(self):
        pair = PairFactice(b"".join(PAQUETS[:3]), 7)
        self.addCleanup(pair.close)
        avant = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        recus = list(lanquet5.paquets("127.0.0.1", pair.port))
        apres = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(len(recus), 3)
        for p, attendu in zip(recus, PAQUETS):
            self.assertEqual(p.heure.tzinfo, datetime.timezone.utc)
            self.assertEqual(p.heure.microsecond % 1000, 0)
            self.assertTrue(avant <= p.heure <= apres, (avant, p.heure, apres))
            self.assertEqual(p.heure_iso,
                             p.heure.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (p.heure.microsecond // 1000))
            self.assertEqual(p.record(), attendu)
        self.assertEqual(sorted(recus, key=lambda p: p.heure), recus)

    def test_le_paquet_reste_une_paire(self):
        p = lanquet5.Paquet(7, b"\1" * 13, datetime.datetime(2026, 12, 13, 8, 5, 1, 123000, datetime.timezone.utc),
                            {"A": 1.0})
        tick, octets = p
        self.assertEqual((tick, octets), (7, b"\1" * 13))
        self.assertEqual(len(p), 2)
        self.assertEqual(p, (7, b"\1" * 13))
        self.assertEqual(p.heure_iso, "2026-12-13T08:05:01.123Z")
        for copie in (pickle.loads(pickle.dumps(p)), p._replace(tick=8)):
            with self.subTest(copie=copie):
                self.assertEqual((copie.heure, copie.valeurs), (p.heure, p.valeurs))
        self.assertIn("heure_iso='2026-12-13T08:05:01.123Z'", repr(p))
        # decode() is as it was: no time, no values.
        nu = lanquet5.decode(PAQUETS[0])
        self.assertEqual((nu.heure, nu.heure_iso, nu.valeurs), (None, None, None))


ENTETE_LQ5 = "# lanquet5 enregistrement 1\n# heure de réception (UTC) ; paquet (18 octets en hexadécimal)\n"


class Enregistrements(Fichiers):
    """A session recorded as it comes and read back with its times."""

    def test_aller_retour(self):
        pair = PairFactice(b"".join(PAQUETS), 5)
        self.addCleanup(pair.close)
        chemin = os.path.join(self.tmp.name, "seance.lq5")
        recus = list(lanquet5.paquets("127.0.0.1", pair.port, enregistre=chemin))
        self.assertEqual(len(recus), len(PAQUETS))
        with open(chemin, encoding="utf-8", newline="") as f:
            texte = f.read()
        self.assertEqual(texte,
                         ENTETE_LQ5 + "".join("%s %s\n" % (p.heure_iso, q.hex()) for p, q in zip(recus, PAQUETS)))
        relus = lanquet5.relis(chemin)
        self.assertEqual(relus, recus)
        self.assertEqual([p.heure for p in relus], [p.heure for p in recus])
        # With channels, as from a server.
        voies = self.ecrit("f.voies", b"x ; 12 ; petit ; 2 ; 0 ;\n")
        self.assertEqual([p.valeurs for p in lanquet5.relis(chemin, voies=voies)],
                         [{"x": 2.0 * p.octets[12]} for p in recus])

    def test_un_fichier_la_n_est_jamais_ecrase(self):
        chemin = self.ecrit("seance.lq5", b"hier")
        with self.assertRaises(FileExistsError):
            lanquet5.paquets("127.0.0.1", 1, enregistre=chemin)
        with open(chemin, "rb") as f:
            self.assertEqual(f.read(), b"hier")

    def test_rien_recu_rien_laisse(self):
        # A full server: no packet, and no recording left to be in the way.
        pair = PairFactice(bytes.fromhex(VECTEURS["occupe"][0][0]))
        self.addCleanup(pair.close)
        chemin = os.path.join(self.tmp.name, "seance.lq5")
        with self.assertRaises(lanquet5.Occupe):
            list(lanquet5.paquets("127.0.0.1", pair.port, enregistre=chemin))
        self.assertFalse(os.path.exists(chemin))

    def test_fichiers_lus(self):
        bon = "2026-12-13T08:05:01.123Z 00" + "1" * 34 + "\n"
        paquet = (0x11111111, b"\x11" * 13)
        heure = datetime.datetime(2026, 12, 13, 8, 5, 1, 123000, datetime.timezone.utc)
        for nom, texte, attendus in [
            ("cut while being written", ENTETE_LQ5 + bon + bon[:30], [paquet]),
            ("Notepad: BOM, CR LF, upper-case hex", "\ufeff" + ENTETE_LQ5.replace("\n", "\r\n")
             + bon[:25] + "00ABCDEF01" + "0" * 26 + "\r\n", [(0x01EFCDAB, bytes(13))]),
            ("comments and blank lines", ENTETE_LQ5 + "\n# pause\n" + bon + "\n" + bon, [paquet] * 2),
            ("no packet", ENTETE_LQ5, []),
        ]:
            with self.subTest(nom):
                relus = lanquet5.relis(self.ecrit("f.lq5", texte.encode()))
                self.assertEqual(relus, attendus)
                self.assertEqual([p.heure for p in relus], [heure] * len(attendus))

    def test_fichiers_refuses(self):
        bon = "2026-12-13T08:05:01.123Z 00" + "1" * 34 + "\n"
        for texte, raison in [
            ("tick,heure_utc\n" + bon, ", ligne 1 : pas un enregistrement de lanquet5 (première ligne "
                                       "« # lanquet5 enregistrement 1 » attendue)"),
            (ENTETE_LQ5 + bon + bon[:-2] + "\n", ", ligne 4 : 36 chiffres hexadécimaux attendus après l'heure"),
            (ENTETE_LQ5 + bon[:-2] + "g\n", ", ligne 3 : 36 chiffres hexadécimaux attendus après l'heure"),
            (ENTETE_LQ5 + bon[:-1] + " \n", ", ligne 3 : 36 chiffres hexadécimaux attendus après l'heure"),
            (ENTETE_LQ5 + "13/12/2026 00" + "1" * 34 + "\n", ", ligne 3 : heure AAAA-MM-JJTHH:MM:SS.mmmZ attendue"),
            (ENTETE_LQ5 + bon.replace("12-13", "02-30"), ", ligne 3 : heure AAAA-MM-JJTHH:MM:SS.mmmZ attendue"),
            (ENTETE_LQ5 + bon.replace("T08", "T24"), ", ligne 3 : heure AAAA-MM-JJTHH:MM:SS.mmmZ attendue"),
            (ENTETE_LQ5 + bon.replace("123Z", "123"), ", ligne 3 : heure AAAA-MM-JJTHH:MM:SS.mmmZ attendue"),
            (ENTETE_LQ5 + bon.replace("Z 00", "Z 01"), ", ligne 3 : un paquet commence par 00"),
            ("", " : fichier vide"),
        ]:
            with self.subTest(texte=texte[-50:]):
                chemin = self.ecrit("f.lq5", texte.encode())
                message = self.refus(chemin, lanquet5.FichierEnregistrement, lanquet5.relis)
                self.assertTrue(message.startswith(chemin + raison), message)
        absent = os.path.join(self.tmp.name, "absent.lq5")
        self.assertEqual(self.refus(absent, lanquet5.FichierEnregistrement, lanquet5.relis),
                         absent + " : " + os.strerror(2))


class CommandeVoies(Fichiers):
    """python3 -m lanquet5 --voies, --enregistre, --delai: the lines as
    lanquet5-client writes them, on packets whose every byte is known."""

    def pair(self, donnees):
        pair = PairFactice(donnees)
        self.addCleanup(pair.close)
        return str(pair.port)

    def test_lignes_avec_les_voies(self):
        voies = self.ecrit("f.voies", "Numéro ; 0 ; petit ; 1 ; 0 ;\nT ; 1-2 ; gros ; 0,001 ; -40 ; °C\n"
                                      "Ratio ; 3-6 ; petit ; 1e-9 ; 0 ; \n".encode())
        paquet = bytes.fromhex("00" "e8030000" "07" "abcd" "ffffff7f" "00000000000000")
        port = self.pair(paquet)
        r = module("--voies", voies, "127.0.0.1", port)
        self.assertEqual(r.stdout.decode(), "      1000       - ms  07 ab cd ff ff ff 7f 00 00 00 00 00 00"
                                            "  Numéro=7  T=3.981 °C  Ratio=2.14748\n")
        r = module("--csv", "--voies=" + voies, "127.0.0.1", port)
        entete, ligne = r.stdout.decode().splitlines()
        self.assertEqual(entete, "tick,heure_utc,ms_since_previous,Numéro,T (°C),Ratio,"
                                 + ",".join("b%d" % i for i in range(13)))
        self.assertRegex(ligne, "^1000," + HEURE_ISO.pattern + ",,7,3.981,2.147483647,7,171,205,255,255,255,127,"
                                "0,0,0,0,0,0$")

    def test_mauvais_fichiers(self):
        existant = self.ecrit("hier.lq5", b"hier")
        mauvaises = self.ecrit("f.voies", b"A ; 1-2 ; little ; 1 ; 0 ; V\n")
        port = self.pair(b"".join(PAQUETS))
        for args, message in [
            (["--voies", mauvaises], mauvaises + ", ligne 1 : ordre « little » : petit ou gros attendu"),
            (["--voies", existant + "x"], existant + "x : " + os.strerror(2)),
            (["--enregistre", existant], existant + " exists already"),
            (["--enregistre", os.path.join(self.tmp.name, "absent", "f.lq5")], "cannot create the recording"),
        ]:
            with self.subTest(args=args):
                r = module(*args, "127.0.0.1", port)
                self.assertEqual((r.returncode, r.stdout), (2, b""), r.stderr)
                self.assertIn(message, r.stderr.decode())
        with open(existant, "rb") as f:
            self.assertEqual(f.read(), b"hier")

    def test_enregistrement_plein(self):
        # A recording that can no longer be written (the file-size limit a
        # shell sets, a real EFBIG) is told as such, not as a fault of the
        # connection, and ends the run with status 1.
        port = self.pair(b"".join(PAQUETS) * 20)
        chemin = os.path.join(self.tmp.name, "plein.lq5")
        r = lance(["/bin/sh", "-c", 'ulimit -f 1 && exec "$0" "$@"', sys.executable, "-m", "lanquet5",
                   "--enregistre", chemin, "127.0.0.1", port], env=MODULE_ENV)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr.decode(), "cannot write the recording %s after [1-9][0-9]* packets: "
                         % re.escape(chemin))
        self.assertTrue(lanquet5.relis(chemin))

    def test_delai(self):
        # A peer that sends one packet, then nothing, and keeps the line open.
        pair = PairLent(PAQUETS[0])
        self.addCleanup(pair.close)
        chemin = os.path.join(self.tmp.name, "seance.lq5")
        # Long enough for the first packet to come on a stalled machine.
        delai = "%g" % (5 * SLOWDOWN)
        r = module("--delai", delai, "--enregistre", chemin, "127.0.0.1", str(pair.port))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 1)
        self.assertIn("no packet for %s s from 127.0.0.1 port %d after 1 packet:" % (delai, pair.port),
                      r.stderr.decode())
        # What came before the silence is recorded.
        self.assertEqual([p.record() for p in lanquet5.relis(chemin)], [PAQUETS[0]])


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

    def test_voies_heure_et_enregistrement(self):
        """The shipped channels file on the simulator's bytes, the time of
        each row, and the recording of the same packets read back."""
        serveur = self.serveur()
        chemin = os.path.join(self.tmp.name, "seance.lq5")
        avant = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        r = module("--csv", "--count", "5", "--voies", VOIES_SIMULATEUR, "--enregistre", chemin,
                   "127.0.0.1", str(serveur.port))
        apres = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(r.returncode, 0, r.stderr)
        entete, *lignes = r.stdout.decode().splitlines()
        self.assertEqual(entete, "tick,heure_utc,ms_since_previous,Numéro,"
                         + ",".join("Voie %d (V)" % j for j in range(6)) + "," + ",".join("b%d" % i for i in range(13)))
        relus = lanquet5.relis(chemin, voies=VOIES_SIMULATEUR)
        self.assertEqual(len(lignes), 5)
        self.assertEqual(len(relus), 5)
        for ligne, p in zip(lignes, relus):
            champs = ligne.split(",")
            octets = bytes(int(b) for b in champs[10:])
            self.assertEqual((int(champs[0]), octets), tuple(p))
            self.assertEqual(champs[1], p.heure_iso)
            self.assertTrue(avant <= p.heure <= apres, (avant, p.heure, apres))
            # The simulator's own reading of its bytes, by other means.
            self.assertEqual(champs[3], str(lanquet5.simulateur.sequence(octets)))
            self.assertEqual(champs[4:10], ["%.10g" % (c * 0.0012210012) for c in lanquet5.simulateur.canaux(octets)])
            self.assertEqual(["%.10g" % v for v in p.valeurs.values()], champs[3:10])

    def test_commande_delai_interface_retenue(self):
        serveur = self.serveur("--hold")
        r = module("--delai", "1", "127.0.0.1", str(serveur.port))
        self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
        self.assertIn("no packet for 1 s from 127.0.0.1 port %d after 0 packets" % serveur.port, r.stderr.decode())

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
                if args:
                    self.assertEqual(sans_heure(sortie, self), sans_heure(attendu))
                else:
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
            voies = os.path.join(SOURCE, "examples", "voies-simulateur.voies")
            for args in (["--csv"], [], ["--csv", "--count", "3"], ["--csv", "--voies", voies], ["--voies=" + voies]):
                with self.subTest(flux=nom, args=args):
                    argv = [*args, "127.0.0.1", str(pair.port)]
                    attendu = lance([CLIENT, *argv])
                    r = module(*argv)
                    if "--csv" in args and attendu.stdout:
                        self.assertEqual(sans_heure(r.stdout, self), sans_heure(attendu.stdout))
                    else:
                        self.assertEqual(r.stdout, attendu.stdout)
                    self.assertEqual(r.returncode, attendu.returncode, r.stderr)
                    if args == ["--csv"]:
                        # lanquet5.csv() in a program writes the same.
                        sortie = io.StringIO()
                        try:
                            lanquet5.csv("127.0.0.1", pair.port, sortie=sortie)
                        except (lanquet5.Occupe, ValueError):
                            pass
                        self.assertEqual(sans_heure(sortie.getvalue().encode(), self), sans_heure(attendu.stdout))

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
        self.assertEqual(sans_heure(r.stdout, self), sans_heure(attendu.stdout), r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_mauvais_arguments(self):
        for args in (["--count", "0"], ["--count"], ["--csv=1"], ["--bogus"], ["h", "65536"], ["h", "1", "2"], [""],
                     ["--delai", "0"], ["--delai=-1"], ["--delai", "5s"], ["--delai"], ["--voies"], ["--voies="],
                     ["--enregistre"], ["--voies", "/nonexistent/x.voies"]):
            with self.subTest(args=args):
                self.assertEqual((module(*args).returncode, lance([CLIENT, *args]).returncode), (2, 2))


if __name__ == "__main__":
    if not all((SOURCE, LANQUET5, TAVIX_SIM, CLIENT)):
        print("SOURCE_DIR, LANQUET5_BIN, TAVIX_SIM_BIN and LANQUET5_CLIENT_BIN must be set")
        sys.exit(2)
    unittest.main(verbosity=2)
