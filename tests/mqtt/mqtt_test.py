"""The MQTT relay with real parts: the simulated interface, the server run
as its service runs it, mosquitto started here on free ports, the relay
lanquet5-mqtt, and mosquitto_sub subscribers. Run one case as
  mqtt_test.py RelaisTest.test_cinquante_abonnes
with LANQUET5_BIN, TAVIX_SIM_BIN and LANQUET5_MQTT_BIN set (CTest sets them)."""

import json
import math
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "navigateur"))
from banc_mqtt import (HEURE, MOSQUITTO, REQUIRED, Abonne, BrokerSourd, Flux, Mosquitto, Relais, autorite,  # noqa: E402
                       en_attente_de_lecture, heure_utc, missing_tools, pont)
from banc_web import (RECORD, SLOWDOWN, Processes, Serveur, Simulateur, _tcp_entries, free_port,  # noqa: E402
                      read_records, wait_for)

LANQUET5 = os.environ.get("LANQUET5_BIN", "")
TAVIX_SIM = os.environ.get("TAVIX_SIM_BIN", "")
RELAIS = os.environ.get("LANQUET5_MQTT_BIN", "")

PREFIX = "lanquet5/essai"
BUSY = re.compile(r"occupé\nServeur d'Tavix <[^>]*>; Tavix occupé, rappeler ! \rl\Z")
# The teacher's guide gives the broker's configuration for a class.
GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "guide-enseignant.md")
# Every packet the relay drops is in one such line, with its cause after it.
NOT_RELAYED = re.compile(r"(\d+) packets? (?:were )?not relayed")
# Packets sent on a connection lost before the broker confirmed them.
UNCONFIRMED = re.compile(r"(\d+) packets? sent since its last answer may not have reached it")


def configurations_documentees():
    """The relay's section of the teacher's guide: the mosquitto
    configurations it gives (the blocks with a listener) and its ACL file
    (the block with `topic read`)."""
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    section = re.split(r"\n## [0-9. ]*Le relais MQTT\b[^\n]*\n", text, maxsplit=1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```[a-z]*\n(.*?)^```", section, re.S | re.M)
    confs = [b for b in blocks if re.search(r"^listener ", b, re.M)]
    acls = [b for b in blocks if re.search(r"^topic read ", b, re.M)]
    return confs, acls


def suivis(paquets):
    """Whether the simulator's reply numbers (byte 0 of each reply, k mod
    256) follow each other without a gap or a repeat."""
    return all((b[5] - a[5]) % 256 == 1 for a, b in zip(paquets, paquets[1:]))


class RelaisTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lanquet5-mqtt-")
        self.procs = Processes()
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.procs.stop_all)
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])

    def bench(self, *sim_options, pause="5", websockets=False):
        self.sim = Simulateur(self.procs, TAVIX_SIM, self.tmp.name, *sim_options)
        self.port = free_port()
        self.pause = pause
        self.server = Serveur(self.procs, LANQUET5, self.tmp.name, self.sim.device, self.port, pause)
        self.broker = Mosquitto(self.procs, self.tmp.name, websockets=websockets)

    def relay(self, broker=None):
        self.relais = Relais(self.procs, RELAIS, self.tmp.name, (broker or self.broker).port, self.port, PREFIX)
        return self.relais

    def subscriber(self, *suffixes, broker=None):
        return Abonne(self.procs, self.tmp.name, (broker or self.broker).port, *[PREFIX + "/" + s for s in suffixes])

    def raw_client(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.sockets.append(s)
        return s

    def wait_state(self, sub, what, check, seconds=20.0):
        try:
            wait_for("etat %s" % what, lambda: self.relay_alive() and check(sub.etat()), seconds)
            return sub.etat()
        except AssertionError as e:
            raise AssertionError("%s; states seen %r; the relay said:\n%s"
                                 % (e, sub.etats(), self.relais.messages())) from None

    def relay_alive(self):
        if self.relais.proc.poll() is not None:
            raise AssertionError("the relay ended with status %d:\n%s"
                                 % (self.relais.proc.returncode, self.relais.messages()))
        return True

    def wait_packets(self, sub, n, seconds=20.0):
        try:
            return wait_for("%d packets at a subscriber" % n,
                            lambda: self.relay_alive() and len(sub.de("paquet")) >= n and sub.de("paquet"), seconds)
        except AssertionError as e:
            raise AssertionError("%s (it has %d); the relay said:\n%s"
                                 % (e, len(sub.de("paquet")), self.relais.messages())) from None

    def test_cinquante_abonnes(self):
        """Fifty subscribers each get every packet, byte for byte as a direct
        client gets it, in order; the JSON says the same; the relay takes one
        place on the server."""
        n = 200
        self.bench("--hold", "--silent-after", str(n), pause="1")
        self.relay()
        wait_for("the relay connected to the server", lambda: self.server.accepted() == 1)
        raw = self.raw_client()
        wait_for("the raw client admitted", lambda: self.server.accepted() == 2)
        subs = [self.subscriber("paquet", "etat", *(["json"] if i == 0 else [])) for i in range(50)]
        sondes = self.subscriber("sonde")
        avant = heure_utc()
        # The retained state reaches a subscriber once its subscription holds.
        for i, sub in enumerate(subs):
            self.wait_state(sub, "retained, at subscriber %d" % i, lambda e: e == "hors ligne")

        self.sim.release()
        records = read_records(raw, n)
        self.assertEqual([r[5:].hex() for r in records], [h for _, h in self.sim.replies()[:n]])
        for i, sub in enumerate(subs):
            with self.subTest(subscriber=i):
                got = self.wait_packets(sub, n, seconds=30)
                self.assertEqual(len(got), n)
                self.assertEqual(got, records)
                self.assertEqual(sub.etats(), ["hors ligne", "en ligne"])
        # Every reader sees the probes: they carry a token of the relay's own,
        # never its client id, with which a reader could have the broker
        # drop the relay.
        wait_for("probes seen by a reader", lambda: sondes.de("sonde"))
        self.assertTrue(all(re.fullmatch(rb"[0-9a-f]{32}", p) for p in sondes.de("sonde")), sondes.de("sonde")[:3])
        decoded = [json.loads(p) for p in subs[0].de("json")]
        heures = [d.pop("heure") for d in decoded]
        self.assertEqual(decoded, [{"tick": int.from_bytes(r[1:5], "little"), "octets": list(r[5:])}
                                   for r in records])
        # Each packet's receive time by the relay's clock, which is this one.
        for h in heures:
            self.assertRegex(h, HEURE)
        self.assertEqual(heures, sorted(heures))
        self.assertTrue(avant <= heures[0] and heures[-1] <= heure_utc(), (avant, heures[0], heures[-1]))
        self.assertEqual(self.server.accepted(), 2)

    # Each channel as the file gives it, then as a reader takes it: name,
    # unit, first and last byte, big-endian, a, b. Bytes 9-12 of a reply
    # are channels 4 and 5 read as one number: 1e308 times that is no
    # finite number, which JSON has no word for.
    VOIES = [("Numéro ; 0 ; petit ; 1 ; 0 ;", ("Numéro", "", 0, 0, False, 1.0, 0.0)),
             ("Voie 0 ; 1-2 ; petit ; 0,0012210012 ; 0 ; V", ("Voie 0", "V", 1, 2, False, 0.0012210012, 0.0)),
             (" Voie 1 ; 3-4 ; gros ; 1e-3 ; -2,5 ; mV ", ("Voie 1", "mV", 3, 4, True, 1e-3, -2.5)),
             ("Trois \\ octets ; 5-7 ; petit ; .5 ; +1 ; °C", ("Trois \\ octets", "°C", 5, 7, False, 0.5, 1.0)),
             ("Énorme ; 9-12 ; gros ; 1e308 ; 0 ; u", ("Énorme", "u", 9, 12, True, 1e308, 0.0))]

    def test_voies(self):
        """With --voies the JSON gives each channel's name, value and unit,
        as a*raw+b of the packet the server sent, and the channels are
        retained on PREFIX/voies before the first packet, exactly enough to
        decode the raw packets alike; a relay started without them clears
        them."""
        n = 30
        self.bench("--hold", "--silent-after", str(n), pause="1")
        fichier = os.path.join(self.tmp.name, "essai.voies")
        with open(fichier, "w", encoding="utf-8", newline="") as f:
            f.write("\ufeff# nom ; octets ; ordre ; a ; b ; unité\r\n\r\n"
                    + "".join(ligne + "\r\n" for ligne, _ in self.VOIES))
        voies = [v for _, v in self.VOIES]
        self.relais = Relais(self.procs, RELAIS, self.tmp.name, self.broker.port, self.port, PREFIX,
                             "--voies=" + fichier)
        wait_for("the relay connected to the server", lambda: self.server.accepted() == 1)
        raw = self.raw_client()
        sub = self.subscriber("json", "voies")
        retenues = wait_for("the channels retained", lambda: self.relay_alive() and sub.de("voies"))
        self.assertEqual(json.loads(retenues[0]), {"voies": [
            {"nom": nom, "unite": unite, "octets": [premier, dernier], "ordre": "gros" if gros else "petit",
             "a": a, "b": b} for nom, unite, premier, dernier, gros, a, b in voies]})

        self.sim.release()
        records = read_records(raw, n)
        wait_for("%d packets as JSON" % n, lambda: self.relay_alive() and len(sub.de("json")) >= n)

        def valeur(reply, premier, dernier, gros, a, b):
            brut = int.from_bytes(reply[premier:dernier + 1], "big" if gros else "little")
            v = a * brut + b
            # Written as the readers' CSV writes it.
            return None if math.isinf(v) else float("%.10g" % v)
        for r, message in zip(records, sub.de("json")):
            with self.subTest(tick=int.from_bytes(r[1:5], "little")):
                d = json.loads(message)
                self.assertRegex(d["heure"], HEURE)
                self.assertEqual((d["tick"], d["octets"]), (int.from_bytes(r[1:5], "little"), list(r[5:])))
                self.assertEqual(d["voies"], [{"nom": v[0], "valeur": valeur(r[5:], *v[2:]), "unite": v[1]}
                                              for v in voies])
        self.assertIsNone(json.loads(sub.de("json")[-1])["voies"][-1]["valeur"])

        self.relais.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.relais.proc.wait(timeout=10 * SLOWDOWN), 0, self.relais.messages())
        self.relay()
        wait_for("the channels cleared", lambda: self.relay_alive() and sub.de("voies")[-1:] == [b""])
        later = self.subscriber("etat", "voies")
        self.wait_state(later, "retained, with no channels retained beside it", lambda e: e is not None)
        self.assertEqual(later.de("voies"), [])

    def test_broker_arrete_puis_relance(self):
        """The broker goes away mid-stream and comes back on its port: the
        relay gets back to it by itself, says its state again, and the
        stream resumes; its place on the server stays its own throughout."""
        self.bench()
        self.relay()
        first = self.subscriber("paquet")
        self.wait_packets(first, 20)
        self.assertEqual(self.broker.stop(), 0)
        wait_for("the relay saw the broker go", lambda: "connection lost" in self.relais.messages())
        self.broker.start()
        again = self.subscriber("paquet", "etat")
        self.wait_state(again, "en ligne, said again", lambda e: e == "en ligne")
        got = self.wait_packets(again, 20)
        self.assertTrue(suivis(got), [p.hex() for p in got])
        self.relay_alive()
        self.assertEqual(self.server.accepted(), 1)

    def test_broker_qui_ne_lit_plus(self):
        """A broker that stops reading: the relay drops packets and says so,
        and goes on reading the server, which keeps its place."""
        self.bench(pause="1")
        sourd = BrokerSourd()
        self.addCleanup(sourd.close)
        self.relais = Relais(self.procs, RELAIS, self.tmp.name, sourd.port, self.port, PREFIX)
        sourd.accepte()
        wait_for("the relay saying it drops packets",
                 lambda: self.relay_alive() and "slower than they come" in self.relais.messages())
        # Thousands of packets later, the relay still takes each as it comes.
        n0 = len(self.sim.replies())
        wait_for("2000 more cycles", lambda: len(self.sim.replies()) >= n0 + 2000, seconds=60)
        wait_for("the relay reading the server",
                 lambda: self.relay_alive() and en_attente_de_lecture(self.relais.proc.pid, self.port) < 10 * RECORD)
        self.assertEqual(self.server.accepted(), 1)

    def broker_fige(self, secondes):
        """The stream flows to a subscriber and to a raw client of the server;
        the broker is stopped (SIGSTOP) for `secondes`, then resumed. What
        reaches the subscriber after it is live, bar what was already on its
        way when the broker stopped; every packet not relayed is counted and
        told with its cause."""
        self.bench("--hold")
        flux = Flux(self.raw_client())
        wait_for("the raw client admitted", lambda: self.server.accepted() == 1)
        self.relay()
        sub = self.subscriber("paquet", "etat")
        wait_for("the relay admitted", lambda: self.server.accepted() == 2)
        wait_for("the relay connected to the broker",
                 lambda: self.relay_alive() and "connected, publishing" in self.relais.messages())
        self.wait_state(sub, "retained", lambda e: e == "hors ligne")
        self.sim.release()
        self.wait_packets(sub, 20)
        self.addCleanup(self.broker.reprend)
        self.broker.fige()
        t_stop = time.monotonic()
        time.sleep(secondes)  # the stall itself
        before = len(sub.de("paquet"))
        t_cont = time.monotonic()
        self.broker.reprend()

        def came():
            return {r: t for t, r in flux.tous()}

        def live():
            q = came()
            return any(q.get(r, 0) > t_cont for r in sub.de("paquet")[before:])
        wait_for("live packets once the broker is back", lambda: self.relay_alive() and live(), 60)
        got = sub.de("paquet")
        # The raw client has each packet before the relay's subscriber.
        q = wait_for("the subscriber's packets among the server's", lambda: set(got) <= set(came()) and came())
        # Packets a second older than the broker's waking are only those the
        # relay had sent before it could know the broker had stopped.
        late = [q[r] - t_stop for r in got[before:] if q[r] < t_cont - 1.0]
        if any(t > 1.0 for t in late):
            self.fail("%d packets delivered late, sent up to %.1f s into a %d s stall; the relay said:\n%s"
                      % (len(late), max(late), secondes, self.relais.messages()))
        self.assertIn("no answer", self.relais.messages())

        # The stream ends (the interface falls silent), and the relay with it.
        # Stopped rather than unplugged: the server would try the device's
        # path again, and another test's simulator may have been given the
        # same pseudo-terminal number meanwhile.
        self.sim.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(self.sim.proc.send_signal, signal.SIGCONT)
        self.wait_state(sub, "interface muette", lambda e: e == "interface muette")
        self.relais.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.relais.proc.wait(timeout=10 * SLOWDOWN), 0, self.relais.messages())
        self.wait_state_after_end(sub)
        said = self.relais.messages()
        everything = [r for _, r in flux.tous()]
        got = sub.de("paquet")
        self.sim.proc.send_signal(signal.SIGCONT)
        positions = [everything.index(r) for r in got]
        self.assertEqual(positions, sorted(set(positions)), "out of order or repeated")
        dropped = sum(int(n) for n in NOT_RELAYED.findall(said))
        unsure = sum(int(n) for n in UNCONFIRMED.findall(said))
        self.assertTrue(len(got) + dropped <= len(everything) <= len(got) + dropped + unsure,
                        "%d delivered, %d told as not relayed and %d as unconfirmed, of %d; the relay said:\n%s"
                        % (len(got), dropped, unsure, len(everything), said))
        self.assertNotIn("Unknown error", said)
        return said

    def wait_state_after_end(self, sub):
        try:
            wait_for("etat hors ligne, the relay ended", lambda: sub.etat() == "hors ligne")
        except AssertionError as e:
            raise AssertionError("%s; states seen %r; the relay said:\n%s"
                                 % (e, sub.etats(), self.relais.messages())) from None

    def test_broker_fige(self):
        """A broker stopped a few seconds: no late burst, and every packet
        dropped meanwhile told."""
        for secondes in (8, 15):
            with self.subTest(secondes=secondes):
                said = self.broker_fige(secondes)
                self.assertRegex(said, r"answers again after \d+\.\d s")
                self.assertNotIn("connection lost", said)
                self.procs.stop_all()

    def test_broker_fige_longtemps(self):
        """A broker stopped longer than the keep-alive: the relay drops the
        connection, says why, and gets back to the broker once it wakes."""
        said = self.broker_fige(45)
        self.assertIn("keep-alive", said)

    def test_interface_debranchee(self):
        """The interface unplugged a while: the state says it is silent, and
        "en ligne" again once it is back and packets come."""
        self.sim = Simulateur(self.procs, TAVIX_SIM, self.tmp.name, "--link", os.path.join(self.tmp.name, "tavix"))
        self.port = free_port()
        self.server = Serveur(self.procs, LANQUET5, self.tmp.name, os.path.join(self.tmp.name, "tavix"), self.port, "5")
        self.broker = Mosquitto(self.procs, self.tmp.name)
        self.relay()
        sub = self.subscriber("paquet", "etat")
        self.wait_state(sub, "en ligne", lambda e: e == "en ligne")
        self.wait_packets(sub, 20)
        self.sim.proc.send_signal(signal.SIGUSR2)
        self.wait_state(sub, "interface muette", lambda e: e == "interface muette")
        self.assertIn("silent", self.relais.messages())
        before = len(sub.de("paquet"))
        self.sim.proc.send_signal(signal.SIGUSR2)
        self.wait_state(sub, "en ligne again", lambda e: e == "en ligne", seconds=60)
        self.wait_packets(sub, before + 20)
        self.assertEqual(sub.etats()[-3:], ["en ligne", "interface muette", "en ligne"])
        self.assertEqual(self.server.accepted(), 1)

    def test_configuration_documentee(self):
        """The broker set-ups the teacher's guide gives, run as they are written but for
        their ports and file paths: an anonymous client reads the class's
        topics and cannot write them, the relay's user can, the relay works
        through it, and an oversized message reaches nobody."""
        confs, acls = configurations_documentees()
        self.assertTrue(confs and len(acls) == 1, "the guide's relay section gives no configuration and ACL")
        for n, conf in enumerate(confs):
            with self.subTest(configuration=n):
                self.configuration_documentee(conf, acls[0], n)
                self.procs.stop_all()

    def configuration_documentee(self, conf, acl, n):
        work = os.path.join(self.tmp.name, "doc%d" % n)
        os.mkdir(work)
        user = re.search(r"^user (\S+)", acl, re.M).group(1)
        secret = "s3cret-%d" % n
        passwd, acl_path = os.path.join(work, "passwd"), os.path.join(work, "lanquet5.acl")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwd, user, secret], check=True)
        with open(acl_path, "w") as f:
            f.write(acl)
        ports = []
        lines = []
        for line in conf.splitlines():
            word = line.split(" ", 1)[0]
            if word == "listener":
                ports.append(free_port())
                line = "listener %d 127.0.0.1" % ports[-1]
            elif word == "password_file":
                line = "password_file " + passwd
            elif word == "acl_file":
                line = "acl_file " + acl_path
            lines.append(line)
        # Started as root, it would become the user "mosquitto", who cannot
        # read the files the test writes in its own folder.
        lines.append("user " + pwd.getpwuid(os.getuid()).pw_name)
        conf_path = os.path.join(work, "mosquitto.conf")
        with open(conf_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        log = self.procs.log_file(os.path.join(work, "mosquitto.log"))
        broker = self.procs.start([MOSQUITTO, "-c", conf_path], stdout=log, stderr=subprocess.STDOUT)
        wait_for("the documented mosquitto listening on %s" % ports,
                 lambda: broker.poll() is None and all(_tcp_entries(p, "0A") for p in ports))
        port = ports[0]

        def pub(topic, *args, as_relay=False, payload=None):
            argv = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic]
            if as_relay:
                argv += ["-u", user, "-P", secret]
            argv += list(args) if payload is None else ["-s"]
            # QoS 1: it returns once the broker has handled the message, whatever it made of it.
            return subprocess.run(argv, input=payload, capture_output=True, timeout=20 * SLOWDOWN)

        self.assertEqual(pub(PREFIX + "/pret", "-r", "-m", "pret", as_relay=True).returncode, 0)
        sub = Abonne(self.procs, work, port, "lanquet5/#")
        # Retained: it comes once the subscription holds.
        wait_for("the anonymous subscriber subscribed", lambda: (PREFIX + "/pret", b"pret") in sub.messages())

        for topic in (PREFIX + "/paquet", PREFIX + "/etat", "lanquet5/autre"):
            pub(topic, "-m", "intrus")
            pub(topic, "-r", "-m", "intrus")
        self.assertEqual(pub(PREFIX + "/json", "-m", "relais", as_relay=True).returncode, 0)
        pub(PREFIX + "/paquet", as_relay=True, payload=b"\x00" * 1_000_000)

        # The relay itself through it, with its user and a private password file.
        password = os.path.join(work, "mot-de-passe")
        with open(password, "w") as f:
            f.write(secret + "\n")
        os.chmod(password, 0o600)
        self.sim = Simulateur(self.procs, TAVIX_SIM, work)
        self.port = free_port()
        self.server = Serveur(self.procs, LANQUET5, work, self.sim.device, self.port, "5")
        self.relais = Relais(self.procs, RELAIS, work, port, self.port, PREFIX, "--user", user,
                             "--password-file", password)
        self.wait_state(sub, "en ligne through the documented broker", lambda e: e == "en ligne")
        self.wait_packets(sub, 20)
        self.assertEqual(pub(PREFIX + "/json", "-m", "fin", as_relay=True).returncode, 0)
        wait_for("the relay's user's last message", lambda: (PREFIX + "/json", b"fin") in sub.messages())

        got = sub.messages()
        self.assertIn((PREFIX + "/json", b"relais"), got)
        self.assertEqual([m for m in got if m[1] == b"intrus"], [], "an anonymous client wrote on the class's topics")
        self.assertEqual([t for t, p in got if p is None or len(p) > 4096], [], "an oversized message got through")
        self.assertNotIn("no answer", self.relais.messages())
        self.assertNotIn("reaches nobody", self.relais.messages())

        # Started without --user, the relay is an anonymous client, whose
        # messages the ACL drops while the broker acknowledges them.
        anonyme = Relais(self.procs, RELAIS, work, port, self.port, PREFIX + "/anonyme")
        self.assertEqual(anonyme.proc.wait(timeout=60 * SLOWDOWN), 3, anonyme.messages())
        said = anonyme.messages()
        self.assertIn("what the relay publishes reaches nobody", said)
        self.assertIn("ACL does not let anonymous clients write %s/anonyme/#" % PREFIX, said)
        self.assertIn("no --user was given", said)
        self.assertEqual([t for t, _ in sub.messages() if t.startswith(PREFIX + "/anonyme/")], [])
        # The relay with its user went on the while, and never said so.
        self.relay_alive()
        self.assertNotIn("reaches nobody", self.relais.messages())

    def test_serveur_arrete_puis_relance(self):
        """The server goes away: the state says so; a server back on its port
        gets the relay back, and the stream resumes."""
        self.bench()
        self.relay()
        sub = self.subscriber("paquet", "etat")
        self.wait_packets(sub, 20)
        self.assertEqual(self.server.stop(), 0)
        self.wait_state(sub, "hors ligne", lambda e: e == "hors ligne")
        before = len(sub.de("paquet"))
        self.server = Serveur(self.procs, LANQUET5, self.tmp.name, self.sim.device, self.port, self.pause)
        self.wait_state(sub, "en ligne again", lambda e: e == "en ligne")
        self.wait_packets(sub, before + 20)
        self.assertTrue(suivis(sub.de("paquet")[before:]))
        self.assertEqual(self.server.accepted(), 1)

    def test_serveur_plein_puis_place_libre(self):
        """A full server: the state is "occupé" with the server's text, in
        UTF-8; once a place is free, the relay takes it and the stream
        starts."""
        self.bench()
        others = [self.raw_client() for _ in range(20)]
        wait_for("twenty clients admitted", lambda: self.server.accepted() == 20)
        self.relay()
        sub = self.subscriber("paquet", "etat")
        state = self.wait_state(sub, "occupé", lambda e: e and e.startswith("occupé"))
        self.assertRegex(state, BUSY)
        self.assertIn("busy", self.relais.messages())
        others.pop().close()
        self.wait_state(sub, "en ligne once a place is free", lambda e: e == "en ligne")
        self.wait_packets(sub, 20)
        self.assertEqual(self.server.accepted(), 20)

    def test_fin_du_relais(self):
        """SIGKILL: the broker's will says "hors ligne". SIGTERM: the relay
        says it, and ends with status 0."""
        self.bench()
        for sig, status in ((signal.SIGKILL, -signal.SIGKILL), (signal.SIGTERM, 0)):
            with self.subTest(signal=sig):
                self.relay()
                sub = self.subscriber("etat")
                self.wait_state(sub, "en ligne", lambda e: e == "en ligne")
                self.relais.proc.send_signal(sig)
                self.assertEqual(self.relais.proc.wait(timeout=10 * SLOWDOWN), status, self.relais.messages())
                wait_for("etat hors ligne", lambda: sub.etat() == "hors ligne")
                # A subscriber that came before the relay has the last run's will first.
                self.assertEqual(sub.etats()[-2:], ["en ligne", "hors ligne"])
                wait_for("the relay's place freed", lambda: self.server.accepted() == 0)

    def test_deux_brokers_pontes(self):
        """A second broker bridged to the first: its subscribers get the
        stream, as a second room or campus would."""
        n = 100
        self.bench("--hold", "--silent-after", str(n), pause="1")
        loin = Mosquitto(self.procs, self.tmp.name, name="mosquitto-loin", lignes=pont("salle2", self.broker, "lanquet5/#"))
        self.relay()
        wait_for("the relay connected to the server", lambda: self.server.accepted() == 1)
        raw = self.raw_client()
        sub = self.subscriber("paquet", "etat", broker=loin)
        self.wait_state(sub, "retained, across the bridge", lambda e: e == "hors ligne")
        self.sim.release()
        records = read_records(raw, n)
        self.assertEqual(self.wait_packets(sub, n, seconds=30), records)

    def test_tls_et_mot_de_passe(self):
        """TLS with --cafile, and a user with its password file: the stream
        goes through; a broker whose certificate another authority signed,
        or a wrong password, is refused and said so."""
        ca, cert, key = autorite(self.tmp.name, "essai")
        autre_ca, _, _ = autorite(self.tmp.name, "autre")
        passwd = os.path.join(self.tmp.name, "passwd")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwd, "relais", "s3cret"], check=True)
        bon = os.path.join(self.tmp.name, "bon")
        mauvais = os.path.join(self.tmp.name, "mauvais")
        for path, text in ((bon, "s3cret\n"), (mauvais, "autre\n")):
            with open(path, "w") as f:
                f.write(text)
            # Only its owner may read it: the relay refuses it otherwise.
            os.chmod(path, 0o600)
        tls_port = free_port()
        self.sim = Simulateur(self.procs, TAVIX_SIM, self.tmp.name)
        self.port = free_port()
        self.server = Serveur(self.procs, LANQUET5, self.tmp.name, self.sim.device, self.port, "5")
        self.broker = Mosquitto(self.procs, self.tmp.name, lignes=[
            "password_file " + passwd,
            "listener %d 127.0.0.1" % tls_port, "cafile " + ca, "certfile " + cert, "keyfile " + key])
        wait_for("the TLS listener", lambda: _tcp_entries(tls_port, "0A"))
        sub = self.subscriber("paquet", "etat")
        cases = [(["--cafile", autre_ca, "--user", "relais", "--password-file", bon], "certificate verify failed"),
                 (["--cafile", ca, "--user", "relais", "--password-file", mauvais], "not authorised"),
                 (["--cafile", ca, "--user", "relais", "--password-file", bon], None)]
        for options, refusal in cases:
            with self.subTest(options=options):
                self.relais = Relais(self.procs, RELAIS, self.tmp.name, tls_port, self.port, PREFIX, *options)
                if refusal:
                    wait_for("the relay saying " + refusal,
                             lambda: self.relay_alive() and refusal in self.relais.messages())
                    self.assertIsNone(sub.etat())
                    self.relais.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(self.relais.proc.wait(timeout=10 * SLOWDOWN), 0)
                else:
                    self.wait_state(sub, "en ligne through TLS", lambda e: e == "en ligne")
                    self.wait_packets(sub, 20)

    def test_mauvais_arguments(self):
        """Nothing is started on a bad command line: a message and status 2."""
        password = os.path.join(self.tmp.name, "mot-de-passe")
        with open(password, "w") as f:
            f.write("secret\n")
        os.chmod(password, 0o644)
        folder = os.path.join(self.tmp.name, "dossier")
        os.mkdir(folder)
        long_prefix = "a" * 70000
        mauvaises_voies = os.path.join(self.tmp.name, "mauvaises.voies")
        with open(mauvaises_voies, "w", encoding="utf-8") as f:
            f.write("# nom ; octets ; ordre ; a ; b ; unité\nVoie 0 ; 1-2 ; moyen ; 1 ; 0 ; V\n")
        cases = [(["--broker"], "needs a value"), (["--broker", ""], "host name is empty"),
                 (["--broker", "h:0"], "port must be"), (["--broker", "h:x"], "port must be"),
                 (["--broker", "h:"], "no port"), (["--broker", "[::1"], "no ']'"),
                 (["--topic", "a/#"], "wildcards"), (["--topic", "a/+/b"], "wildcards"),
                 (["--topic", ""], "empty"), (["--topic", "a/"], "must not begin or end"),
                 (["--topic", "$SYS/x"], "broker's own"), (["--id", ""], "identifier"),
                 (["--password-file", password], "needs --user"),
                 (["--user", "u", "--password-file", "/nonexistent"], "cannot read the password file"),
                 (["--cafile", "/nonexistent"], "cannot read the --cafile"),
                 (["h", "0"], "port must be"), (["h", "2x"], "port must be"), ([""], "host name is empty"),
                 (["a", "1", "2"], "unexpected argument"), (["--bogus"], "unknown option"),
                 (["--help=x"], "takes no value"),
                 # What a student may leave: each refused for its real fault.
                 (["--user", "u", "--password-file", password], "can be read by every user"),
                 (["--user", "u", "--password-file", folder], "is a directory"),
                 (["--cafile", folder], "is a directory"),
                 (["--topic", long_prefix], "70000 bytes long, 65528 at most"),
                 (["--user", long_prefix], "longer than MQTT's 65535 bytes"),
                 (["--id", long_prefix], "longer than MQTT's 65535 bytes"),
                 (["--topic", "caf\udce9"], "not valid UTF-8"),
                 # A channels file is refused whole, in the teacher's words.
                 (["--voies", mauvaises_voies],
                  "--voies: " + mauvaises_voies + ", ligne 2 : ordre « moyen » : petit ou gros attendu"),
                 (["--voies=" + folder], "--voies: " + folder + " : "),
                 (["--voies", "/nonexistent"], "--voies: /nonexistent : No such file or directory"),
                 (["--voies="], "--voies: the file name is empty")]
        for args, message in cases:
            with self.subTest(args=[a if len(a) < 80 else "%s... (%d)" % (a[:10], len(a)) for a in args]):
                r = subprocess.run([RELAIS, *args], capture_output=True, text=True, timeout=10 * SLOWDOWN)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertIn("--help", r.stderr)
                self.assertEqual(r.stdout, "")
        r = subprocess.run([RELAIS, "--help"], capture_output=True, text=True, timeout=10 * SLOWDOWN)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("PREFIX/etat", r.stdout)


def main():
    missing = missing_tools(RELAIS)
    if missing:
        print("needs %s: %s" % (" and ".join(missing), "failing" if REQUIRED else "skipped"))
        sys.exit(1 if REQUIRED else 77)
    for name, value in (("LANQUET5_BIN", LANQUET5), ("TAVIX_SIM_BIN", TAVIX_SIM)):
        if not value:
            print("%s is not set" % name)
            sys.exit(2)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
