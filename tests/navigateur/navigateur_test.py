"""The live page in a real headless browser, against the real server, the
simulated interface and websockify. Run one case as
  navigateur_test.py NavigateurTest.test_flux
with LANQUET5_BIN, TAVIX_SIM_BIN, LANQUET5_WEB_BIN and LANQUET5_WEB_DIR set
(CTest sets them)."""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "mqtt"))
from banc_web import (REQUIRED, SLOWDOWN, Navigateur, PontWeb, Processes, Serveur,  # noqa: E402
                      Simulateur, free_port, missing_tools, read_records, wait_for)
from banc_mqtt import HEURE, MOSQUITTO, Mosquitto, Relais, heure_utc  # noqa: E402

LANQUET5 = os.environ.get("LANQUET5_BIN", "")
TAVIX_SIM = os.environ.get("TAVIX_SIM_BIN", "")
WEB_BIN = os.environ.get("LANQUET5_WEB_BIN", "")
WEB_DIR = os.environ.get("LANQUET5_WEB_DIR", "")
VECTEURS = os.environ.get("LANQUET5_VECTEURS", "")
MQTT_BIN = os.environ.get("LANQUET5_MQTT_BIN", "")

BUSY = re.compile(r"Serveur d'Tavix <[^>]*>; Tavix occupé, rappeler ! \rl")


def canal(k, j):
    """Channel j of the simulator's k-th reply (tavix-sim --help)."""
    return (k * (j + 1) * 37 + j * 683) & 0x0FFF


def tavix_releve(k):
    """The simulator's k-th reply: its number, then the six channels."""
    out = [k & 0xFF]
    for j in range(6):
        v = canal(k, j)
        out += [v & 0xFF, v >> 8]
    return bytes(out)


# The chart and the page as a reader sees them: the type of every text shown
# (form controls too) and of the axes, the share of the window the chart's
# canvas covers, its curves' widths, its axes' labels and scales, the ink on
# its canvas by region (the strips left of and under the plot, where the
# axes are drawn, and the coloured pixels within it, the curves: the grid
# is grey), the legend, and whether the byte table is shown.
VUE = """(() => {
  // The ink is read from the canvas and the page alone: the chart's own
  // options and scales only where the page lends them.
  const u = window.Lanquet5.graphe ? window.Lanquet5.graphe() : null;
  const canvas = document.querySelector('#graphe canvas');
  const textes = [];
  const add = (e, texte) => {
    const b = e.getBoundingClientRect();
    if (b.width && b.height && e.checkVisibility({ visibilityProperty: true })) {
      textes.push({ ou: e.id || e.className || e.tagName, px: parseFloat(getComputedStyle(e).fontSize),
                    texte: texte.slice(0, 40) });
    }
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.textContent.trim()) add(n.parentElement, n.textContent.trim());
  }
  for (const e of document.querySelectorAll('select, input')) add(e, e.value);
  const r = canvas.getBoundingClientRect(), w = innerWidth, h = innerHeight;
  const seen = Math.max(0, Math.min(r.right, w) - Math.max(r.left, 0)) *
               Math.max(0, Math.min(r.bottom, h) - Math.max(r.top, 0));
  const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  // The plot within the canvas: uPlot's overlay covers it.
  const over = document.querySelector('#graphe .u-over').getBoundingClientRect();
  const ratio = canvas.width / r.width;
  const b = { left: (over.left - r.left) * ratio, top: (over.top - r.top) * ratio };
  const bottom = b.top + over.height * ratio;
  const encre = { axeY: 0, axeX: 0, courbes: 0 };
  for (let y = 0; y < canvas.height; ++y) {
    for (let x = 0; x < canvas.width; ++x) {
      const i = (y * canvas.width + x) * 4;
      if (d[i + 3] < 128) continue;
      if (x < b.left && y < bottom) ++encre.axeY;
      else if (x >= b.left && y >= bottom) ++encre.axeX;
      else if (x >= b.left && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) {
        ++encre.courbes;
      }
    }
  }
  return {
    projecteur: document.documentElement.classList.contains('projecteur'),
    largeur: w, hauteur: h, couverture: seen / (w * h), textes,
    axesPx: u && u.axes.flatMap((a) => [parseFloat(a.font[0]), parseFloat(a.labelFont[0])]),
    traits: u && u.series.slice(1).map((s) => s.width),
    axes: u && u.axes.map((a) => a.label), x: u && [u.scales.x.min, u.scales.x.max],
    valeurs: u && u.data.slice(1).map((c) => c.filter((v) => v !== null).length),
    encre,
    legende: Array.from(document.querySelectorAll('#graphe .u-legend .u-series'),
                        (tr) => [tr.querySelector('.u-label').textContent, tr.querySelector('.u-value').textContent])
                  .slice(1),
    octets: document.querySelector('table.octets').checkVisibility({ visibilityProperty: true }),
  };
})()"""

# Where the screenshots go: kept after the test, for a look at what it saw.
CAPTURES = os.environ.get("LANQUET5_CAPTURES") or os.path.join(tempfile.gettempdir(), "lanquet5-captures")


def capture(nav, name):
    os.makedirs(CAPTURES, exist_ok=True)
    path = nav.screenshot(os.path.join(CAPTURES, name + ".png"))
    print("capture: " + path)
    return path


def wait_vue(nav, what, check, seconds=20.0):
    """Polls the page's measures until check() holds; the last ones on failure."""
    last = {}

    def probe():
        last["vue"] = nav.eval(VUE)
        return check(last["vue"])
    try:
        wait_for(what, probe, seconds)
    except AssertionError as e:
        raise AssertionError("%s; the page measures %s" % (e, last.get("vue"))) from None
    return last["vue"]


def axes_drawn(v):
    """Both axes inked: their values and labels, whatever the data."""
    return v["encre"]["axeX"] > 300 and v["encre"]["axeY"] > 300


class NavigateurTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lanquet5-web-")
        self.procs = Processes()
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.procs.stop_all)
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])

    def bench(self, *sim_options, server_env=None, pause="20"):
        self.sim = Simulateur(self.procs, TAVIX_SIM, self.tmp.name, *sim_options)
        self.port = free_port()
        self.server = Serveur(self.procs, LANQUET5, self.tmp.name, self.sim.device, self.port, pause,
                              env=server_env)
        self.web = PontWeb(self.procs, WEB_BIN, self.tmp.name, self.port)
        self.nav = Navigateur(self.procs, self.tmp.name)

    def raw_client(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.sockets.append(s)
        return s

    def wait_shown(self, what, check, seconds=20.0):
        last = {}

        def probe():
            last["shown"] = self.nav.shown()
            return check(last["shown"])
        try:
            wait_for(what, probe, seconds)
        except AssertionError as e:
            raise AssertionError("%s; the page shows %s" % (e, last.get("shown"))) from None
        return last["shown"]

    def test_flux(self):
        """Every reply the simulator sent reaches the page, in order, and the
        page shows the last one as the server framed it."""
        n = 40
        # Ticks above 2^31 show whether the count is read unsigned.
        self.bench("--hold", "--silent-after", str(n), server_env={"LANQUET5_TICK_OFFSET": "3000000000"})
        raw = self.raw_client()
        self.nav.open(self.web.url)
        self.wait_shown("the page connected", lambda s: s["etat"] == "connecte")
        wait_for("the server holding the page's and the raw client's connections",
                 lambda: self.server.accepted() == 2)

        self.sim.release()
        peak_rate = 0

        def all_in(s):
            nonlocal peak_rate
            peak_rate = max(peak_rate, s["debit"])
            return s["paquets"] >= n and len(self.sim.replies()) >= n
        self.wait_shown("all %d packets shown" % n, all_in, seconds=60)
        records = read_records(raw, n)
        ticks = [struct.unpack_from("<I", r, 1)[0] for r in records]

        sent = self.sim.replies()
        self.assertEqual([k for k, _ in sent], list(range(n)))
        self.assertEqual([h for _, h in sent], [tavix_releve(k).hex() for k in range(n)])
        self.assertEqual([r[5:].hex() for r in records], [h for _, h in sent])
        shown = self.nav.shown()
        self.assertEqual(shown["etat"], "connecte")
        self.assertEqual(shown["paquets"], n)
        self.assertEqual(shown["octets"], sent[-1][1])
        self.assertEqual(shown["tick"], str(ticks[-1]))
        self.assertEqual(shown["ecart"], str((ticks[-1] - ticks[-2]) & 0xFFFFFFFF))
        # The chart starts on channels 0 and 1: bytes 1 and 2, 3 and 4, low
        # byte first. Its table follows it, drawn at the next frame.
        last = tavix_releve(n - 1)
        shown = self.wait_shown("the chart's table at the last packet",
                                lambda s: s["voies"]["voie1"]["valeur"] == str(last[3] | last[4] << 8))
        self.assertEqual(shown["voies"]["voie0"], {"affichee": True, "valeur": str(last[1] | last[2] << 8),
                                                   "min": "0", "max": str(canal(n - 1, 0))})
        self.assertEqual(shown["voies"]["voie1"]["valeur"], str(last[3] | last[4] << 8))
        self.assertGreater(peak_rate, 0)

    def test_occupe_puis_place_libre(self):
        """A full server's text is shown decoded; once a place is free, the
        reconnect button gets the stream."""
        # A slow cycle keeps the closed client's place taken for a good while
        # after its connection is gone: the button must wait for the server
        # itself to let the place go, not for the network to forget it.
        self.bench(pause="300")
        holders = [self.raw_client() for _ in range(20)]
        wait_for("the server holding 20 clients", lambda: self.server.accepted() == 20)
        self.nav.open(self.web.url)
        shown = self.wait_shown("the busy text", lambda s: s["etat"] == "occupe" and s["reconnecter"]
                                and s["occupe"] and s["occupe"].endswith("l"))
        self.assertRegex(shown["occupe"], BUSY)
        self.assertEqual(shown["paquets"], 0)

        holders[0].close()
        # The server learns of the closed client from a failed send.
        wait_for("the server dropping the closed client", lambda: self.server.accepted() == 19)
        self.nav.eval("document.getElementById('reconnecter').click()")
        shown = self.wait_shown("the stream after reconnecting",
                                lambda s: s["etat"] == "connecte" and s["paquets"] >= 3)
        self.assertIsNone(shown["occupe"])
        self.assertFalse(shown["reconnecter"])

    def test_fermeture_et_reconnexion(self):
        """A server that stops shows as a closed connection; the button tries
        again, and gets the stream back once a server is there."""
        self.bench()
        self.nav.open(self.web.url)
        self.wait_shown("packets shown", lambda s: s["etat"] == "connecte" and s["paquets"] >= 3)

        self.assertEqual(self.server.stop(), 0)
        shown = self.wait_shown("the connection shown closed", lambda s: s["etat"] == "ferme" and s["reconnecter"])
        self.assertIn("le serveur lanquet5 a fermé la connexion", shown["etatTexte"])

        # No server: websockify takes the WebSocket, then closes it with a
        # reason of its own, in English, which the page explains.
        self.nav.eval("document.getElementById('reconnecter').click()")
        shown = self.wait_shown("closed again with no server", lambda s: s["etat"] == "ferme" and s["reconnecter"])
        self.assertIn("n\u2019a pas pu joindre le serveur lanquet5", shown["etatTexte"])
        self.assertIn("Failed to connect to downstream server", shown["etatTexte"])

        self.server = Serveur(self.procs, LANQUET5, self.tmp.name, self.sim.device, self.port, "20")
        self.nav.eval("document.getElementById('reconnecter').click()")
        shown = self.wait_shown("the stream from the new server",
                                lambda s: s["etat"] == "connecte" and s["paquets"] >= 3)
        self.assertFalse(shown["reconnecter"])

    def test_interface_debranchee(self):
        """An interface that stops answering leaves the connection open but
        the stream dry: the page says so within a few cycles, with the age of
        the last packet counting up, and goes back once packets come again."""
        self.bench()
        self.nav.open(self.web.url)
        self.wait_shown("packets flowing", lambda s: s["flux"] == "vivant" and s["paquets"] >= 3)

        # Stopped, the simulator is an unplugged cable to the server.
        os.kill(self.sim.proc.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, self.sim.proc.pid, signal.SIGCONT)
        shown = self.wait_shown("the stream shown stopped", lambda s: s["flux"] == "muet")
        self.assertEqual(shown["etat"], "connecte")
        self.assertIn("Aucun paquet depuis", shown["etatTexte"])
        stopped_at = shown["paquets"]
        shown = self.wait_shown("the age counting up while nothing comes",
                                lambda s: re.fullmatch(r"dernier paquet il y a [3-9] s", s["age"]))
        self.assertEqual(shown["paquets"], stopped_at)
        self.assertEqual(shown["flux"], "muet")

        os.kill(self.sim.proc.pid, signal.SIGCONT)
        shown = self.wait_shown("the stream back", lambda s: s["flux"] == "vivant" and s["paquets"] > stopped_at + 3)
        self.assertEqual(shown["etat"], "connecte")
        self.assertNotIn("Aucun paquet", shown["etatTexte"])

    def test_decoupage(self):
        """Records cut anywhere across frames, or several to a frame, come out
        whole and in order; the tick is unsigned; the busy text decodes from
        Windows-1252 whatever its cuts. Run in the browser's own engine."""
        ticks = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 123456789, 0xDEADBEEF]
        stream = b"".join(b"\0" + struct.pack("<I", t) + tavix_releve(k) for k, t in enumerate(ticks))
        busy = "Serveur d'Tavix <poste-12>; Tavix occupé, rappeler ! \rl".encode("cp1252")
        cuts = [[1], [17], [18], [19], [35], [36], [5, 30, 1], [2, 16, 3], [len(stream)], [7, 0, 11]]
        self.nav = Navigateur(self.procs, self.tmp.name)
        self.nav.open("file://" + os.path.join(os.path.abspath(WEB_DIR), "index.html"))
        got = self.nav.eval("""(() => {
          const L = window.Lanquet5;
          const stream = Uint8Array.from(%s), busy = Uint8Array.from(%s);
          const feed = (bytes, sizes) => {
            const s = new L.RecordStream(), out = [];
            for (let i = 0, c = 0; i < bytes.length; ++c) {
              const n = sizes[c %% sizes.length];
              out.push(...s.push(bytes.subarray(i, i + n)));
              i += n;
              if (c > 10000) break;
            }
            return { records: out.map(r => [r.tick, L.hex(r.reply)]), partial: s.partial, kind: s.kind, text: s.text };
          };
          const byCut = %s.map(sizes => feed(stream, sizes));
          const tail = feed(stream.subarray(0, 18 * 3 + 5), [100]);
          const texts = [];
          for (let i = 0; i <= busy.length; ++i) texts.push(feed(busy, [i || 1, busy.length]).text);
          return { byCut, tail, texts,
                   gap: L.tickGap(0xFFFFFFF0, 0x10),
                   le: L.readValue(Uint8Array.from([0, 0x34, 0x12]), {index: 1, width: 2, order: 'le'}),
                   be: L.readValue(Uint8Array.from([0, 0x34, 0x12]), {index: 1, width: 2, order: 'be'}),
                   one: L.readValue(Uint8Array.from([0, 0x34, 0x12]), {index: 2, width: 1, order: 'le'}) };
        })()""" % (json.dumps(list(stream)), json.dumps(list(busy)), json.dumps(cuts)))

        expected = [[t, " ".join("%02X" % b for b in tavix_releve(k))] for k, t in enumerate(ticks)]
        for sizes, result in zip(cuts, got["byCut"]):
            with self.subTest(cuts=sizes):
                self.assertEqual(result["records"], expected)
                self.assertEqual(result["partial"], 0)
                self.assertEqual(result["kind"], "records")
        self.assertEqual(got["tail"]["records"], expected[:3])
        self.assertEqual(got["tail"]["partial"], 5)
        for i, text in enumerate(got["texts"]):
            with self.subTest(busy_cut=i):
                self.assertEqual(text, busy.decode("cp1252"))
        self.assertEqual(got["gap"], 0x20)
        self.assertEqual((got["le"], got["be"], got["one"]), (0x1234, 0x3412, 0x12))

    def open_file_page(self):
        self.nav = Navigateur(self.procs, self.tmp.name)
        self.nav.open("file://" + os.path.join(os.path.abspath(WEB_DIR), "index.html"))

    def test_vecteurs(self):
        """The wire protocol's test vectors, through records.js in the
        browser's engine: every packet whole, cut byte by byte, and as one
        broker message; every busy text decoded; the presets read the
        simulator's channels from its replies."""
        with open(VECTEURS) as f:
            vectors = [l.split() for l in f if l.strip() and not l.startswith("#")]
        paquets = [v for v in vectors if v[0] == "paquet"]
        occupes = [v for v in vectors if v[0] == "occupe"]
        simules = [v for v in vectors if v[0] == "simule"]
        self.assertTrue(paquets and occupes and simules, "vectors missing from " + VECTEURS)
        self.open_file_page()
        got = self.nav.eval("""(() => {
          const L = window.Lanquet5;
          const bytes = (h) => Uint8Array.from(h.match(/../g) || [], (x) => parseInt(x, 16));
          const low = (r) => r && [r.tick, L.hex(r.reply).replace(/ /g, '').toLowerCase()];
          const paquets = %s.map((h) => {
            const whole = new L.RecordStream(), single = new L.RecordStream(), b = bytes(h), one = [];
            for (let i = 0; i < b.length; ++i) one.push(...single.push(b.subarray(i, i + 1)));
            return { whole: whole.push(b).map(low), one: one.map(low), message: low(L.parsePacket(b)) };
          });
          const occupes = %s.map((h) => {
            const s = new L.RecordStream();
            const n = s.push(bytes(h)).length;
            return { records: n, kind: s.kind, text: s.text };
          });
          const accueils = %s.map((h) => L.decodeText(bytes(h)));
          const voies = %s.map((h) => L.presets.map((p) => L.readValue(bytes(h), p)));
          return { paquets, occupes, accueils, voies };
        })()""" % (json.dumps([v[1] for v in paquets]), json.dumps([v[1] for v in occupes]),
                   json.dumps([v[3] for v in occupes]), json.dumps([v[2] for v in simules])))

        for v, result in zip(paquets, got["paquets"]):
            with self.subTest(paquet=v[1]):
                expected = [int(v[2]), v[3]]
                self.assertEqual(result, {"whole": [expected], "one": [expected], "message": expected})
        for v, result in zip(occupes, got["occupes"]):
            with self.subTest(occupe=v[1]):
                self.assertEqual((result["records"], result["kind"]), (0, "text"))
                self.assertEqual(result["text"], bytes.fromhex(v[2]).decode("utf-8"))
        for v, accueil, result in zip(occupes, got["accueils"], got["occupes"]):
            with self.subTest(accueil=v[3]):
                self.assertIn("<" + accueil + ">", result["text"])
        for v, result in zip(simules, got["voies"]):
            with self.subTest(simule=v[1]):
                k = int(v[1])
                self.assertEqual(result, [k & 0xFF] + [canal(k, j) for j in range(6)])

    def test_messages(self):
        """What is not a packet on the broker is refused; the relay's states,
        the bridge's closing reasons and the age of the last packet read in
        French."""
        self.open_file_page()
        got = self.nav.eval("""(() => {
          const L = window.Lanquet5;
          const packet = (n, first) => { const b = new Uint8Array(n); b[0] = first; return L.parsePacket(b); };
          const enc = (t) => new TextEncoder().encode(t);
          const states = %s.map((t) => L.readRelayState(typeof t === 'string' ? enc(t) : Uint8Array.from(t)));
          return {
            refused: [packet(17, 0), packet(19, 0), packet(18, 1), packet(0, 0)],
            accepted: packet(18, 0) !== null,
            states,
            closes: %s.map(([code, reason]) => L.explainClose(code, reason)),
            ages: [0, 999, 1000, 12999, 59999, 60000, 754000, 7265000, NaN].map(L.duration),
          };
        })()""" % (json.dumps(["en ligne", "occupé Serveur d'Tavix <x>; Tavix occupé, rappeler ! \rl",
                               "occupé: le texte", "occupé\nle texte", "occupé", "hors ligne", "",
                               "autre chose", [0x6f, 0x63, 0x63, 0x75, 0x70, 0xe9], "interface muette",
                               "en ligne" + " " * 1081, "occupé " + "x" * 2000]),
                   json.dumps([[1011, "Failed to connect to downstream server"], [1000, "Target closed"],
                               [1006, ""], [1000, ""], [4000, "Something else"], [1011, ""]])))
        self.assertEqual(got["refused"], [None] * 4)
        self.assertTrue(got["accepted"])
        self.assertEqual(got["states"], [
            {"code": "en-ligne", "detail": ""},
            {"code": "occupe", "detail": "Serveur d'Tavix <x>; Tavix occupé, rappeler ! \rl"},
            {"code": "occupe", "detail": "le texte"},
            {"code": "occupe", "detail": "le texte"},
            {"code": "occupe", "detail": ""},
            {"code": "hors-ligne", "detail": ""},
            {"code": "inconnu", "detail": ""},
            {"code": "inconnu", "detail": "autre chose"},
            # Latin-1 instead of UTF-8 is not the relay's word.
            {"code": "inconnu", "detail": "occup\ufffd"},
            {"code": "muette", "detail": ""},
            # Longer than any state: not decoded, whatever it starts with.
            {"code": "inconnu", "detail": "(message illisible de 1089 octets)"},
            {"code": "inconnu", "detail": "(message illisible de 2008 octets)"},
        ])
        self.assertEqual(got["ages"], ["moins d\u2019une seconde"] * 2 + ["1 s", "12 s", "59 s", "1 min 00 s",
                                                                         "12 min 34 s", "2 h 01 min",
                                                                         "moins d\u2019une seconde"])
        closes = got["closes"]
        self.assertIn("n\u2019a pas pu joindre le serveur lanquet5", closes[0])
        self.assertIn("« Failed to connect to downstream server »", closes[0])
        self.assertIn("le serveur lanquet5 a fermé la connexion", closes[1])
        self.assertIn("pont injoignable", closes[2])
        self.assertEqual(closes[3], "Connexion fermée")
        self.assertIn("« Something else »", closes[4])
        self.assertEqual(closes[5], "Connexion fermée (code 1011)")

    def test_courbe(self):
        """The chart's history: seconds by the server's ticks across their
        wrap, a new start when the ticks go back, the duration kept and the
        duration shown; the CSV of a time range."""
        self.open_file_page()
        got = self.nav.eval("""(() => {
          const L = window.Lanquet5, C = L.courbe;
          // Received k ms after 2026-12-13T08:05:01.123Z by the page's clock.
          const rec = (tick, k) => ({ tick: tick >>> 0, heure: Date.UTC(2026, 11, 13, 8, 5, 1, 123) + k,
                                      reply: Uint8Array.from([k, k, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0]) });
          const h = new C.Historique(10, 1000);
          const restarts = [];
          // 20 ms apart, across 2^32.
          for (let k = 0; k < 5; ++k) restarts.push(h.add(rec(0xFFFFFFD8 + 20 * k, k)));
          const wrapped = h.view(60).xs;
          // Back by a second: another clock.
          restarts.push(h.add(rec(0x10, 9)));
          const restarted = h.view(60);
          // One a second for 30 s: 10 s are kept, the last 5 shown.
          const t = new C.Historique(10, 1000);
          for (let k = 0; k <= 30; ++k) t.add(rec(1000 * k, k));
          // More than a batch of dropped points, with a bound on their count.
          const m = new C.Historique(1000, 100);
          for (let k = 0; k < 5000; ++k) m.add(rec(10 * k, k & 0xFF));
          const mv = m.view(1000);
          const chs = [C.presetChannels()[0], C.channel(3, 2, 'be'), C.channel(3, 2, 'le'), C.channel(4, 1, 'le')];
          return {
            restarts, wrapped, restartedXs: restarted.xs, restartedTicks: restarted.ticks,
            kept: t.length, shown: t.view(5).xs, all: t.view(60).xs,
            bounded: [m.length, mv.xs[0], mv.xs[mv.xs.length - 1], mv.ticks[0], mv.replies[0][0]],
            names: chs.map((c) => c.name), labels: chs.map((c) => c.label),
            columns: C.columns(h.view(60), chs),
            csv: C.csv(t.view(60), chs.slice(0, 2), 24.5, 26),
            csvAll: C.csv(h.view(60), chs.slice(1, 2), null, null),
          };
        })()""")
        self.assertEqual(got["restarts"], [False] * 5 + [True])
        self.assertEqual(got["wrapped"], [0, 0.02, 0.04, 0.06, 0.08])
        self.assertEqual((got["restartedXs"], got["restartedTicks"]), ([0], [0x10]))
        self.assertEqual(got["kept"], 11)
        self.assertEqual(got["shown"], [25, 26, 27, 28, 29, 30])
        self.assertEqual(got["all"], list(range(20, 31)))
        self.assertEqual(got["bounded"], [100, 49, 49.99, 49000, 4900 & 0xFF])
        self.assertEqual(got["names"], ["numero", "octets3-4_be", "octets3-4_le", "octet4"])
        self.assertEqual(got["labels"][0], "Numéro de la réponse (octet 0)")
        self.assertEqual(got["columns"], [[0], [9], [0x1234], [0x3412], [0x34]])
        self.assertEqual(got["csv"], "temps_s,tick,heure_utc,numero,octets3-4_be\r\n"
                                     "25.000,25000,2026-12-13T08:05:01.148Z,25,4660\r\n"
                                     "26.000,26000,2026-12-13T08:05:01.149Z,26,4660\r\n")
        self.assertEqual(got["csvAll"], "temps_s,tick,heure_utc,octets3-4_be\r\n"
                                        "0.000,16,2026-12-13T08:05:01.132Z,4660\r\n")

    def test_voies_decodees(self):
        """The relay's channels as the page takes them: a description held
        to what the relay's parser lets through (anything else refused with
        its reason), values a * raw + b across up to four bytes either way,
        written as C's %.10g and %.6g write them, one unit on the axis when
        the curves share it, and the CSV headed as the other readers head
        it."""
        voie = {"nom": "Voie 0", "unite": "V", "octets": [1, 2], "ordre": "petit", "a": 0.0012210012, "b": 0}
        def avec(**k):
            return json.dumps({"voies": [dict(voie, **k)]})
        messages = [
            ("", None),
            (json.dumps({"voies": [voie, dict(voie, nom="Numéro", unite="", octets=[0, 0], a=1)]}), "ok"),
            (avec(nom="Trois \\ octets", octets=[9, 12], ordre="gros"), "ok"),
            (avec(nom="x" * 40, unite="u" * 20), "ok"),
            ("{", "pas du JSON en UTF-8"), (b'{"voies": [{"nom": "caf\xe9"}]}', "pas du JSON en UTF-8"),
            (json.dumps({"voies": []}), "de 1 à 13 voies"), (json.dumps([voie]), "de 1 à 13 voies"),
            (json.dumps({"voies": [dict(voie, nom="V%d" % i) for i in range(14)]}), "de 1 à 13 voies"),
            (json.dumps({"voies": [voie, voie]}), "voie 2 mal décrite"),
            (avec(nom=""), "voie 1"), (avec(nom="x" * 41), "voie 1"), (avec(nom="a,b"), "voie 1"),
            (avec(nom='a"b'), "voie 1"), (avec(nom="a\nb"), "voie 1"), (avec(unite="u" * 21), "voie 1"),
            (avec(unite=None), "voie 1"), (avec(octets=[3, 7]), "voie 1"), (avec(octets=[5, 4]), "voie 1"),
            (avec(octets=[13, 13]), "voie 1"), (avec(octets=[1.5, 2]), "voie 1"), (avec(octets=[1]), "voie 1"),
            (avec(ordre="moyen"), "voie 1"), (avec(a="1"), "voie 1"), (avec(b=None), "voie 1"),
            (json.dumps({"voies": [{k: v for k, v in voie.items() if k != "a"}]}), "voie 1"),
            (" " * 8193, "8193 octets, trop long"),
        ]
        valeurs = [0.0, -0.0, 4.99, 0.0012210012 * 4095, 1e-5, 0.0001, 123456789012.0, 1e21, -2.5, 5 / 3,
                   1e-300, 4294967295.0, 0.1 + 0.2, 9999999999.0, 99999.95, 1234567.5e-12, -7e15,
                   float("inf"), float("-inf"), float("nan")]
        self.open_file_page()
        got = self.nav.eval("""(() => {
          const L = window.Lanquet5, C = L.courbe;
          const enc = (t) => typeof t === 'string' ? new TextEncoder().encode(t) : Uint8Array.from(t);
          const read = (m) => { const r = L.readVoies(enc(m)); return r && (r.voies ? 'ok' : r.error); };
          const reply = Uint8Array.from([0x80, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE]);
          const v = (first, last, ordre, a, b) => C.voie({ nom: 'v', unite: 'V', first, last, big: ordre === 'gros', a, b });
          const ch = (nom, unite) => C.voie({ nom, unite, first: 1, last: 2, big: false, a: 0.5, b: -1 });
          const h = new C.Historique(60, 100);
          h.add({ tick: 1000, heure: Date.UTC(2026, 11, 13, 8, 5, 1, 123), reply });
          return {
            read: %s.map(read),
            parsed: L.readVoies(enc(%s)).voies,
            values: [v(1, 2, 'petit', 1, 0), v(1, 2, 'gros', 1, 0), v(0, 0, 'gros', 1, 0), v(9, 12, 'gros', 1, 0),
                     v(9, 12, 'petit', 1, 0), v(0, 2, 'petit', 0.5, -1), v(9, 12, 'gros', 1e308, 0)]
                    .map((c) => L.readValue(reply, c)).map((x) => (Number.isFinite(x) ? x : String(x))),
            g10: %s.map((x) => L.formatG(x, 10)),
            g6: %s.map((x) => L.formatG(x, 6)),
            labels: [[ch('Voie 0', 'V'), ch('Voie 1', 'V')], [ch('Voie 0', 'V'), ch('Numéro', '')],
                     [ch('Voie 0', 'V'), ch('T', '°C')], [C.channel(1, 2, 'le'), ch('Numéro', '')]].map(C.labels),
            csv: C.csv(h.view(60), [ch('Voie 0', 'V'), ch('Numéro', ''), C.channel(1, 1, 'le')], null, null),
          };
        })()""" % (json.dumps([list(m) if isinstance(m, bytes) else m for m, _ in messages]),
                   json.dumps(messages[1][0]), json.dumps(valeurs), json.dumps(valeurs)))
        for (message, expected), result in zip(messages, got["read"]):
            with self.subTest(message=message[:80]):
                if expected in (None, "ok"):
                    self.assertEqual(result, expected)
                else:
                    self.assertIn(expected, result or "")
        self.assertEqual(got["parsed"], [
            {"nom": "Voie 0", "unite": "V", "first": 1, "last": 2, "big": False, "a": 0.0012210012, "b": 0},
            {"nom": "Numéro", "unite": "", "first": 0, "last": 0, "big": False, "a": 1, "b": 0}])
        # 0xFFFFFFFE read as one number: no 32-bit shift may turn it negative.
        self.assertEqual(got["values"], [0x1234, 0x3412, 0x80, 0xFFFFFFFE, 0xFEFFFFFF, 0x123480 * 0.5 - 1, "Infinity"])
        self.assertEqual(got["g10"], ["%.10g" % x for x in valeurs])
        self.assertEqual(got["g6"], ["%.6g" % x for x in valeurs])
        self.assertEqual(got["labels"], [
            {"axis": "valeur (V)", "series": ["Voie 0", "Voie 1"]},
            {"axis": "valeur", "series": ["Voie 0 (V)", "Numéro"]},
            {"axis": "valeur", "series": ["Voie 0 (V)", "T (°C)"]},
            {"axis": "valeur", "series": ["Octets 1-2 (poids faible d\u2019abord)", "Numéro"]}])
        self.assertEqual(got["csv"], "temps_s,tick,heure_utc,Voie 0 (V),Numéro,octet1\r\n"
                                     "0.000,1000,2026-12-13T08:05:01.123Z,%s,%s,52\r\n"
                                     % ("%.10g" % (0x1234 * 0.5 - 1), "%.10g" % (0x1234 * 0.5 - 1)))

    def test_axes_sans_paquet(self):
        """The chart has its axes, their labels and values, before the first
        packet; keeps them, and its curves, when the stream stops and when
        the connection closes; and has them again, over the duration chosen
        and empty, once a new connection clears it."""
        n = 10
        self.bench("--hold", "--silent-after", str(n))
        self.nav.open(self.web.url + "?duree=60")
        self.wait_shown("the page connected", lambda s: s["etat"] == "connecte")
        v = wait_vue(self.nav, "the axes drawn with no packet", axes_drawn)
        self.assertEqual(self.nav.shown()["paquets"], 0)
        self.assertFalse(v["projecteur"])
        self.assertEqual((v["axes"], v["x"], v["valeurs"]), (["temps (s)", "valeur"], [0, 60], [0, 0]))
        self.assertEqual(v["encre"]["courbes"], 0)

        self.sim.release()
        self.wait_shown("the stream stopped after %d packets" % n, lambda s: s["paquets"] == n and s["flux"] == "muet")
        v = wait_vue(self.nav, "the curves drawn", lambda v: v["encre"]["courbes"] > 0 and axes_drawn(v))
        self.assertEqual(v["valeurs"], [n, n])
        self.assertEqual(v["x"][0], 0)
        self.assertGreater(v["x"][1], 0)

        self.assertEqual(self.server.stop(), 0)
        self.wait_shown("the connection shown closed", lambda s: s["etat"] == "ferme")
        v = wait_vue(self.nav, "the curves kept", lambda v: v["encre"]["courbes"] > 0 and axes_drawn(v))
        self.assertEqual(v["valeurs"], [n, n])

        # No server now: the new connection clears the chart, then closes.
        self.nav.eval("document.getElementById('reconnecter').click()")
        v = wait_vue(self.nav, "the empty chart's axes again",
                     lambda v: v["valeurs"] == [0, 0] and v["encre"]["courbes"] == 0 and axes_drawn(v))
        self.assertEqual(v["x"], [0, 60])

    def open_tab(self, url):
        """A tab of its own on url, its page loaded; the address it shows."""
        self.nav.open(url)
        return self.nav.eval("location.href")

    VUE_CHOISIE = """(() => ({
      voies: Array.from(document.querySelectorAll('#voies tr'),
                        (tr) => [tr.dataset.voie, tr.querySelector('input').checked]),
      duree: document.getElementById('duree').value,
      projecteur: document.documentElement.classList.contains('projecteur'),
      bouton: document.getElementById('projecteur') && document.getElementById('projecteur').textContent,
      octets: !!document.getElementById('voir-octets') && !document.getElementById('voir-octets').hidden,
      requete: location.search,
    }))()"""

    def chosen(self):
        """The channels drawn (their CSV names), the duration, whether the
        projector view is on, and the address's parameters."""
        got = self.nav.eval(self.VUE_CHOISIE)
        return {"voies": [n for n, on in got["voies"] if on], "duree": got["duree"],
                "projecteur": got["projecteur"], "bouton": got["bouton"], "octets": got["octets"],
                "lignes": [n for n, _ in got["voies"]], "requete": got["requete"],
                "parametres": urllib.parse.parse_qs(got["requete"][1:], keep_blank_values=True)}

    def test_vue_dans_l_adresse(self):
        """The channels, the duration and the projector view come from the
        page's address, anything it cannot use ignored for the defaults;
        each change the reader makes is written back into the address, the
        other parameters kept as written, and the address written opens the
        page as it was. The projector view's button and Escape go in and
        out of it."""
        # Served as a class gets it: a page from a file may not rewrite its
        # address. No server behind the bridge: the page says it is closed.
        page = PontWeb(self.procs, WEB_BIN, self.tmp.name, free_port()).url
        self.nav = Navigateur(self.procs, self.tmp.name)
        defaut = (["voie0", "voie1"], "30", False)
        cases = [
            ("", defaut),
            ("?voies=0,2&duree=60&projecteur=1", (["numero", "voie1"], "60", True)),
            ("?projecteur=1&duree=300&voies=3,octet5,octets7-8_be", (["voie2", "octet5", "octets7-8_be"], "300", True)),
            # Repeats dropped, and what names no row or no bytes of a reply.
            ("?voies=2,2,x,99,-1,1.5,01,+3,octet13,octets12-13_le,octets3-5_le,octets4-3_be,octet5,octet5,octets1-2_xx",
             (["voie1", "octet5"], "30", False)),
            ("?voies=abc&duree=7&projecteur=oui", defaut),
            ("?voies=99&duree=30abc&projecteur=", defaut),
            ("?voies=&duree=&projecteur=0", defaut),
            ("?voies=%E2%82%AC,,,%00&duree=1e1&projecteur=11", defaut),
            ("?voies=" + ",".join(["1"] * 5000) + "&duree=10", (["voie0"], "10", False)),
            ("?voies=4&ws=ws://127.0.0.1:9/&projecteur=1#fin", (["voie3"], "30", True)),
        ]
        for query, (voies, duree, projecteur) in cases:
            with self.subTest(query=query[:80]):
                self.open_tab(page + query)
                got = self.chosen()
                self.assertEqual((got["voies"], got["duree"], got["projecteur"]), (voies, duree, projecteur))
                # The page built whole: the chart, every row, the offered
                # channels first.
                self.assertEqual(got["lignes"][:7], ["numero"] + ["voie%d" % j for j in range(6)])
                self.assertTrue(axes_drawn(wait_vue(self.nav, "the chart drawn", axes_drawn)))
                self.assertEqual(got["octets"], projecteur)
                # Nothing written until the reader changes something.
                self.assertEqual(got["requete"], query.split("#")[0])

        # The reader's changes, each written back at once.
        ws = "ws://127.0.0.1:9/x?a=1%262"
        self.open_tab(page + "?ws=" + ws + "&voies=bad")
        # The channels are written once the reader has chosen them: until
        # then the page's own choice stands, whatever list it is made from.
        steps = [
            ("the duration", lambda: self.set_value("duree", "120"), ["voie0", "voie1"], None),
            ("a channel ticked", lambda: self.tick("voie3"), ["voie0", "voie1", "voie3"], "1,2,4"),
            ("one added by hand", lambda: self.add_pair(5, "be"), ["voie0", "voie1", "voie3", "octets5-6_be"],
             "1,2,4,octets5-6_be"),
            ("one unticked", lambda: self.tick("voie0"), ["voie1", "voie3", "octets5-6_be"], "2,4,octets5-6_be"),
        ]
        rows = ["numero"] + ["voie%d" % j for j in range(6)]
        for what, change, voies, written in steps:
            with self.subTest(change=what):
                change()
                got = self.chosen()
                self.assertEqual((got["voies"], got["duree"]), (voies, "120"))
                expected = {"ws": ["ws://127.0.0.1:9/x?a=1&2"], "duree": ["120"]}
                if written:
                    expected["voies"] = [written]
                self.assertEqual(got["parametres"], expected)
                # Commas as a reader writes them, the rest as it was written.
                self.assertTrue(got["requete"].startswith("?ws=" + ws + "&"), got["requete"])
                self.assertNotIn("%2C", got["requete"])

        # Into the projector view by its button, as a click of the reader's,
        # and out by Escape, then again and out by the button.
        taille = self.nav.eval("[innerWidth, innerHeight]")
        for leave in ("Escape", "#projecteur"):
            with self.subTest(leave=leave):
                # Out of the full screen, the window takes its size back a
                # moment later: a click before that would land beside the
                # button, where the page was.
                wait_for("the window at its size", lambda: self.nav.eval("[innerWidth, innerHeight]") == taille)
                self.nav.click("#projecteur")
                got = wait_for("the projector view", lambda: (lambda g: g["projecteur"] and g)(self.chosen()))
                self.assertEqual((got["projecteur"], got["bouton"], got["octets"]),
                                 (True, "Quitter la vue projecteur", True))
                self.assertEqual(got["parametres"]["projecteur"], ["1"])
                wait_for("the browser's full screen", lambda: self.nav.eval("!!document.fullscreenElement"))
                address = self.nav.eval("location.href")
                if leave == "Escape":
                    self.nav.key("Escape", 27)
                else:
                    self.nav.click(leave)
                got = wait_for("the normal view back", lambda: (lambda g: not g["projecteur"] and g)(self.chosen()))
                self.assertEqual((got["bouton"], got["octets"]), ("Vue projecteur", False))
                self.assertNotIn("projecteur", got["parametres"])
                self.assertFalse(self.nav.eval("!!document.fullscreenElement"))

        # The address written opens the page as it was, the projector view too.
        self.open_tab(address)
        got = self.chosen()
        self.assertEqual((got["voies"], got["duree"], got["projecteur"]),
                         (["voie1", "voie3", "octets5-6_be"], "120", True))
        self.assertEqual(got["lignes"], rows + ["octets5-6_be"])
        # The layout alone: the full screen needs a click.
        self.assertFalse(self.nav.eval("!!document.fullscreenElement"))
        # Out of it by Escape, opened from its address.
        self.nav.key("Escape", 27)
        got = wait_for("the normal view back", lambda: (lambda g: not g["projecteur"] and g)(self.chosen()))
        self.assertNotIn("projecteur", got["parametres"])
        self.assertEqual(got["parametres"]["voies"], ["2,4,octets5-6_be"])

    def tick(self, name):
        self.nav.eval("""document.querySelector('#voies tr[data-voie="%s"] input').click()""" % name)

    def add_pair(self, index, order):
        self.set_value("largeur", "2")
        self.set_value("index", str(index))
        self.set_value("ordre", order)
        self.nav.eval("document.getElementById('ajouter').click()")

    def set_value(self, id, value):
        self.nav.eval("""(() => { const e = document.getElementById(%s); e.value = %s;
                           e.dispatchEvent(new Event('change')); })()""" % (json.dumps(id), json.dumps(value)))


def paquet(tick, reply):
    return b"\0" + struct.pack("<I", tick & 0xFFFFFFFF) + bytes(reply)


class Publieur:
    """A publisher of the test's own, over a plain MQTT 3.1.1 connection with
    no keep-alive, so that a broker stopped for a while finds it still there:
    a stream of packets 20 ms apart on a thread, and single messages."""

    def __init__(self, port, prefix):
        self.prefix = prefix
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10 * SLOWDOWN)
        client = b"lanquet5-essai-%d" % os.getpid()
        self.lock = threading.Lock()
        self._send(0x10, b"\0\4MQTT\4\2\0\0" + struct.pack(">H", len(client)) + client)
        if self.sock.recv(4) != b"\x20\x02\x00\x00":
            raise AssertionError("the broker refused the test's publisher")
        self.sock.settimeout(None)
        self.tick = 0
        self.sent = 0
        self.thread = None
        self.running = threading.Event()

    def _send(self, kind, body):
        head, n = bytes([kind]), len(body)
        while True:
            head += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
            n >>= 7
            if not n:
                break
        with self.lock:
            self.sock.sendall(head + body)

    def publish(self, what, payload, retain=False):
        topic = (self.prefix + "/" + what).encode()
        self._send(0x30 | (1 if retain else 0), struct.pack(">H", len(topic)) + topic + payload)

    def _flow(self):
        while self.running.is_set():
            self.publish("paquet", paquet(self.tick, tavix_releve(self.sent)))
            self.tick += 20
            self.sent += 1
            time.sleep(0.02)

    def start(self):
        self.running.set()
        self.thread = threading.Thread(target=self._flow, daemon=True)
        self.thread.start()

    def stop(self):
        self.running.clear()
        if self.thread:
            self.thread.join()
        self.thread = None

    def close(self):
        self.stop()
        self.sock.close()


class CourtierTest(unittest.TestCase):
    """The page fed by an MQTT broker over WebSockets: a real mosquitto, and
    the packets and the relay's state published into it by the test, or by
    the relay from the real server."""

    PREFIX = "lanquet5/essai"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lanquet5-mqtt-")
        self.procs = Processes()
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.procs.stop_all)
        self.broker = Mosquitto(self.procs, self.tmp.name, websockets=True)
        self.nav = Navigateur(self.procs, self.tmp.name)
        self.debut = heure_utc()

    def page_url(self, query, base=None):
        return (base or "file://" + os.path.join(os.path.abspath(WEB_DIR), "index.html")) + query

    def broker_query(self):
        return "?mqtt=ws://127.0.0.1:%d/&topic=%s/" % (self.broker.ws_port, self.PREFIX)

    def open_page(self):
        self.nav.open(self.page_url(self.broker_query()))

    def publish(self, what, payload, retain=False):
        argv = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port),
                "-t", self.PREFIX + "/" + what, "-s"] + (["-r"] if retain else [])
        # -s: the message is standard input, bytes as they are.
        subprocess.run(argv, input=payload, check=True, timeout=10 * SLOWDOWN,
                       stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)

    wait_shown = NavigateurTest.wait_shown

    def test_courtier(self):
        """Packets and the relay's state from the broker; what is not a packet
        is counted apart; the broker's connection comes back by itself."""
        self.nav.open(self.page_url("?mqtt=ws://127.0.0.1:%d/" % self.broker.ws_port))
        shown = self.wait_shown("no prefix refused", lambda s: s["etat"] == "ferme")
        self.assertIn("topic=", shown["etatTexte"])

        self.open_page()
        shown = self.wait_shown("subscribed, no state yet", lambda s: s["etat"] == "connecte")
        self.assertEqual(shown["relais"], "inconnu")
        self.assertFalse(shown["reconnecter"])

        self.publish("etat", "en ligne".encode(), retain=True)
        self.wait_shown("the relay online", lambda s: s["relais"] == "en-ligne" and s["etat"] == "connecte")
        # Across the tick's 32-bit wrap, 20 ms apart.
        ticks = [0xFFFFFFD8 + 20 * k for k in range(6)]
        for k, t in enumerate(ticks):
            self.publish("paquet", paquet(t, tavix_releve(k)))
        self.publish("paquet", paquet(0, tavix_releve(0))[:17])
        # The channels' table follows the chart, drawn at the next frame.
        shown = self.wait_shown("six packets and one refused", lambda s: s["paquets"] == 6 and s["illisibles"] == 1
                                and s["voies"]["voie0"]["valeur"] == str(canal(5, 0)))
        self.assertEqual(shown["octets"], tavix_releve(5).hex())
        self.assertEqual((shown["tick"], shown["ecart"]), (str(ticks[-1] & 0xFFFFFFFF), "20"))

        busy = "Serveur d'Tavix <TAVIX LX4 sur poste-12>; Tavix occupé, rappeler ! \rl"
        self.publish("etat", ("occupé " + busy).encode(), retain=True)
        shown = self.wait_shown("the server full", lambda s: s["etat"] == "occupe")
        self.assertEqual(shown["occupe"], busy)
        self.publish("etat", "hors ligne".encode(), retain=True)
        shown = self.wait_shown("the relay offline", lambda s: s["etat"] == "ferme" and s["relais"] == "hors-ligne")
        self.assertIsNone(shown["occupe"])

        self.broker.stop()
        shown = self.wait_shown("the broker gone", lambda s: s["etat"] == "ferme" and s["relais"] == "inconnu")
        self.assertIn("Courtier injoignable", shown["etatTexte"])
        self.assertFalse(shown["reconnecter"])
        self.broker.start()
        self.wait_shown("subscribed again", lambda s: s["etat"] == "connecte")
        self.publish("etat", "en ligne".encode(), retain=True)
        self.publish("paquet", paquet(ticks[-1] + 20, tavix_releve(6)))
        shown = self.wait_shown("the stream again", lambda s: s["paquets"] == 7 and s["relais"] == "en-ligne")
        self.assertEqual(shown["octets"], tavix_releve(6).hex())

    def publisher(self):
        p = Publieur(self.broker.port, self.PREFIX)
        self.addCleanup(p.close)
        return p

    def test_flux_arrete(self):
        """Packets that stop, whatever stopped them, turn the state line to a
        warning within a few cycles while the relay still says it is on
        line, with the age of the last packet counting up; the relay's own
        word for a silent interface shows too; all goes back once packets
        come again."""
        pub = self.publisher()
        self.open_page()
        pub.publish("etat", "en ligne".encode(), retain=True)
        self.wait_shown("the relay online", lambda s: s["relais"] == "en-ligne" and s["etat"] == "connecte")
        pub.start()
        shown = self.wait_shown("packets flowing", lambda s: s["flux"] == "vivant" and s["paquets"] >= 10)
        self.assertIn("Relais en ligne", shown["etatTexte"])
        self.assertRegex(shown["age"], r"^dernier paquet il y a (moins d\u2019une seconde|[0-9] s)$")

        pub.stop()
        shown = self.wait_shown("the stream shown stopped", lambda s: s["flux"] == "muet")
        self.assertEqual(shown["relais"], "en-ligne")
        self.assertIn("Aucun paquet depuis", shown["etatTexte"])
        self.assertNotIn("Relais en ligne", shown["etatTexte"])
        self.wait_shown("the age counting up while nothing comes",
                        lambda s: re.fullmatch(r"dernier paquet il y a [3-9] s", s["age"])
                        and re.search(r"depuis [3-9] s", s["etatTexte"]))

        pub.publish("etat", "interface muette".encode(), retain=True)
        shown = self.wait_shown("the relay's silent interface", lambda s: s["relais"] == "muette")
        self.assertEqual(shown["etat"], "alerte")
        self.assertIn("Interface muette", shown["etatTexte"])

        pub.publish("etat", "en ligne".encode(), retain=True)
        pub.start()
        shown = self.wait_shown("the stream back", lambda s: s["flux"] == "vivant" and s["relais"] == "en-ligne")
        self.assertEqual((shown["etat"], shown["etatTexte"]), ("connecte", "Relais en ligne"))

    def test_courtier_fige(self):
        """A broker that stops without closing its connections (SIGSTOP):
        the page says the stream stopped, its keep-alive gives the broker up,
        and once the broker runs again the page gets the packets back by
        itself."""
        pub = self.publisher()
        self.open_page()
        pub.publish("etat", "en ligne".encode(), retain=True)
        pub.start()
        self.wait_shown("packets flowing", lambda s: s["flux"] == "vivant" and s["relais"] == "en-ligne")

        os.kill(self.broker.proc.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, self.broker.proc.pid, signal.SIGCONT)
        self.wait_shown("the stream shown stopped", lambda s: s["flux"] == "muet" or s["etat"] == "ferme")
        shown = self.wait_shown("the silent broker given up", lambda s: s["etat"] == "ferme", seconds=30)
        self.assertIn("Courtier injoignable", shown["etatTexte"])
        before = shown["paquets"]

        os.kill(self.broker.proc.pid, signal.SIGCONT)
        shown = self.wait_shown("the stream back by itself",
                                lambda s: s["flux"] == "vivant" and s["relais"] == "en-ligne"
                                and s["paquets"] > before + 10, seconds=60)
        self.assertEqual(shown["etat"], "connecte")

    def test_message_geant(self):
        """A megabyte on the packet topic, or on the state topic, neither
        stalls the page nor stops it: the packets after it are drawn
        promptly, and no error is shown or thrown."""
        pub = self.publisher()
        self.open_page()
        pub.publish("etat", "en ligne".encode(), retain=True)
        self.wait_shown("the relay online", lambda s: s["relais"] == "en-ligne" and s["etat"] == "connecte")
        self.nav.eval("""window.erreurs = [];
                         window.addEventListener('error', (e) => window.erreurs.push(String(e.message)));
                         window.addEventListener('unhandledrejection', (e) => window.erreurs.push(String(e.reason)));""")
        pub.publish("paquet", b"\0" * (1 << 20))
        pub.publish("etat", b"x" * (1 << 20))
        pub.start()
        # Through the broker such a message took tens of seconds to reach
        # the page, and held back every packet behind it.
        shown = self.wait_shown("packets drawn after the big messages",
                                lambda s: s["paquets"] >= 20 and s["voies"]["voie0"]["valeur"] != "\u2013",
                                seconds=10)
        pub.stop()
        self.assertEqual((shown["etat"], shown["relais"]), ("connecte", "en-ligne"))
        self.assertEqual(self.nav.eval("window.erreurs"), [])
        # What did get through unread is counted apart, never drawn.
        self.assertEqual(shown["octets"], tavix_releve(shown["paquets"] - 1).hex())

    def test_classe(self):
        """A class on one place: twenty tabs fed by the relay through the
        broker, and the server holds the relay alone. Every tab counts every
        packet the simulator's replies made and shows the last; the relay's
        state shows in each, its end too."""
        n, tabs = 40, 20
        sim = Simulateur(self.procs, TAVIX_SIM, self.tmp.name, "--hold", "--silent-after", str(n))
        port = free_port()
        server = Serveur(self.procs, LANQUET5, self.tmp.name, sim.device, port, "20")
        # lanquet5-web serves the page; its bridge to the server stays unused.
        web = PontWeb(self.procs, WEB_BIN, self.tmp.name, port)
        relay = Relais(self.procs, MQTT_BIN, self.tmp.name, self.broker.port, port, self.PREFIX)
        wait_for("the relay on the server", lambda: server.accepted() == 1)
        sessions = self.nav.open_tabs(self.page_url(self.broker_query(), web.url), tabs)

        def each(what, check, seconds=30.0):
            for session in sessions:
                self.nav.session = session
                yield self.wait_shown(what, check, seconds)

        # Before the first packet the relay says the stream is not flowing;
        # that it said so shows it is on the broker, and each tab subscribed.
        for shown in each("the relay's state", lambda s: s["relais"] == "hors-ligne"):
            self.assertEqual(shown["paquets"], 0)
        sim.release()
        shown_all = list(each("all %d packets" % n, lambda s: s["paquets"] >= n and len(sim.replies()) >= n,
                              seconds=60))

        sent = sim.replies()
        self.assertEqual([h for _, h in sent], [tavix_releve(k).hex() for k in range(n)])
        for shown in shown_all:
            self.assertEqual((shown["etat"], shown["relais"]), ("connecte", "en-ligne"))
            self.assertEqual(shown["paquets"], n)
            self.assertEqual(shown["illisibles"], 0)
            self.assertEqual(shown["octets"], sent[-1][1])
            self.assertEqual(shown["tick"], shown_all[0]["tick"])
        self.assertEqual(server.accepted(), 1)

        relay.proc.terminate()
        self.assertEqual(relay.proc.wait(timeout=10 * SLOWDOWN), 0)
        for shown in each("the relay gone", lambda s: s["relais"] == "hors-ligne"):
            self.assertEqual(shown["etat"], "ferme")

    LEGENDE = """(() => ({
      axe: document.getElementById('graphe').getAttribute('aria-label'),
      courbes: Array.from(document.querySelectorAll('#graphe .u-legend .u-series .u-label'), (e) => e.textContent).slice(1),
      source: document.getElementById('source').textContent,
    }))()"""

    def test_voies_du_relais(self):
        """The relay given the simulator's channels file: before the first
        packet the page offers the channels by name, the voltages shown on
        an axis in volts; the values, on the page and in its CSV, are the
        file's a * raw + b of what the simulator sent; a relay without the
        file, or a description that cannot be read, brings back the raw
        bytes."""
        n = 40
        fichier = os.path.join(HERE, "..", "..", "examples", "voies-simulateur.voies")
        sim = Simulateur(self.procs, TAVIX_SIM, self.tmp.name, "--hold", "--silent-after", str(n))
        port = free_port()
        Serveur(self.procs, LANQUET5, self.tmp.name, sim.device, port, "20")
        relay = Relais(self.procs, MQTT_BIN, self.tmp.name, self.broker.port, port, self.PREFIX, "--voies", fichier)
        self.open_page()
        noms = ["Numéro"] + ["Voie %d (V)" % j for j in range(6)]
        shown = self.wait_shown("the relay's channels offered", lambda s: list(s["voies"]) == noms)
        self.assertEqual([k for k, v in shown["voies"].items() if v["affichee"]], ["Voie 0 (V)", "Voie 1 (V)"])
        self.assertEqual(shown["paquets"], 0)
        legende = self.nav.eval(self.LEGENDE)
        self.assertEqual(legende["axe"], "Courbes des valeurs choisies, valeur (V)")
        self.assertEqual(legende["courbes"], ["Voie 0", "Voie 1"])
        self.assertIn("voies données par le relais", legende["source"])

        sim.release()
        self.wait_shown("all %d packets" % n, lambda s: s["paquets"] >= n and len(sim.replies()) >= n, seconds=60)
        replies = [bytes.fromhex(h) for _, h in sim.replies()]
        a = 0.0012210012

        def volts(reply, j):
            return a * (reply[1 + 2 * j] | reply[2 + 2 * j] << 8)
        shown = self.wait_shown("the last values drawn",
                                lambda s: s["voies"]["Voie 1 (V)"]["valeur"] == ("%.6g" % volts(replies[-1], 1))
                                .replace(".", ","))
        self.assertEqual(shown["voies"]["Voie 0 (V)"]["valeur"], ("%.6g" % volts(replies[-1], 0)).replace(".", ","))
        self.assertEqual(shown["voies"]["Numéro"]["valeur"], str(replies[-1][0]))
        lines = self.csv()
        self.assertEqual(lines[0], "temps_s,tick,Voie 0 (V),Voie 1 (V)")
        self.assertEqual([l.split(",")[2:] for l in lines[1:]],
                         [["%.10g" % volts(r, 0), "%.10g" % volts(r, 1)] for r in replies[:n]])

        # The sequence number beside the voltages: each curve's unit by its name.
        self.nav.eval("""document.querySelector('#voies tr[data-voie="Numéro"] input').click()""")
        legende = self.nav.eval(self.LEGENDE)
        self.assertEqual(legende["axe"], "Courbes des valeurs choisies, valeur")
        self.assertEqual(legende["courbes"], ["Numéro", "Voie 0 (V)", "Voie 1 (V)"])
        self.assertEqual(self.csv()[0], "temps_s,tick,Numéro,Voie 0 (V),Voie 1 (V)")

        relay.proc.terminate()
        self.assertEqual(relay.proc.wait(timeout=10 * SLOWDOWN), 0)
        Relais(self.procs, MQTT_BIN, self.tmp.name, self.broker.port, port, self.PREFIX)
        presets = ["numero"] + ["voie%d" % j for j in range(6)]
        self.wait_shown("the raw bytes back", lambda s: list(s["voies"]) == presets)
        legende = self.nav.eval(self.LEGENDE)
        self.assertEqual(legende["axe"], "Courbes des valeurs choisies, valeur")
        self.assertNotIn("voies", legende["source"])

        self.publish("voies", json.dumps({"voies": [{"nom": "Voie 0", "unite": "V"}]}).encode(), retain=True)
        self.wait_shown("a description refused", lambda s: "illisible" in self.nav.eval(self.LEGENDE)["source"])
        self.assertIn("voie 1 mal décrite", self.nav.eval(self.LEGENDE)["source"])
        self.assertEqual(list(self.nav.shown()["voies"]), presets)

    def test_projecteur(self):
        """The projector view as a bookmark opens it, on the relay's channels
        chosen in its address: before the relay runs, the empty chart's
        axes; with the stream flowing, at 1920x1080 and at 1280x720, the
        chart over the window, its type and lines seen from the back of a
        classroom, the unit on its axis, the latest values in its legend,
        the byte table only when asked for; once the relay stops, the
        curves stay. Screenshots of each are kept. Escape goes back to the
        normal view; the button goes in, with the browser's full screen,
        and out."""
        fichier = os.path.join(HERE, "..", "..", "examples", "voies-simulateur.voies")
        sim = Simulateur(self.procs, TAVIX_SIM, self.tmp.name)
        port = free_port()
        Serveur(self.procs, LANQUET5, self.tmp.name, sim.device, port, "20")
        self.nav.open(self.page_url(self.broker_query() + "&projecteur=1&voies=2,3"))
        self.nav.viewport(1920, 1080)
        self.wait_shown("subscribed, no relay yet", lambda s: s["etat"] == "connecte" and s["relais"] == "inconnu")
        v = wait_vue(self.nav, "the empty chart's axes", lambda v: axes_drawn(v) and v["couverture"] >= 0.8)
        self.assertTrue(v["projecteur"])
        self.assertEqual((v["valeurs"], v["encre"]["courbes"]), ([0, 0], 0))
        capture(self.nav, "projecteur-sans-relais-1920x1080")

        relay = Relais(self.procs, MQTT_BIN, self.tmp.name, self.broker.port, port, self.PREFIX, "--voies", fichier)
        noms = ["Numéro"] + ["Voie %d (V)" % j for j in range(6)]
        shown = self.wait_shown("the relay's channels flowing",
                                lambda s: list(s["voies"]) == noms and s["paquets"] >= 20, seconds=30)
        # The rows the address asked for, in the relay's list.
        self.assertEqual([k for k, c in shown["voies"].items() if c["affichee"]], ["Voie 1 (V)", "Voie 2 (V)"])

        # (width, height, the least type in px)
        for width, height, least in ((1920, 1080, 28), (1280, 720, 20)):
            with self.subTest(ecran="%dx%d" % (width, height)):
                self.nav.viewport(width, height)
                def fitted(v):
                    return (v["largeur"] == width and v["couverture"] >= 0.8 and v["encre"]["courbes"] > 0
                            and axes_drawn(v) and all(re.fullmatch(r"[0-9]+(,[0-9]+)?", val) for _, val in v["legende"]))
                v = wait_vue(self.nav, "the chart fitted to %dx%d with its latest values" % (width, height), fitted)
                capture(self.nav, "projecteur-%dx%d" % (width, height))
                self.assertEqual([t for t in v["textes"] if t["px"] < least], [])
                self.assertGreaterEqual(min(v["axesPx"]), least, v["axesPx"])
                self.assertGreaterEqual(min(v["traits"]), 3)
                self.assertEqual(v["axes"], ["temps (s)", "valeur (V)"])
                self.assertEqual([label for label, _ in v["legende"]], ["Voie 1", "Voie 2"])
                self.assertFalse(v["octets"])

        self.nav.eval("document.getElementById('voir-octets').click()")
        v = wait_vue(self.nav, "the byte table shown", lambda v: v["octets"])
        self.assertEqual([t for t in v["textes"] if t["px"] < 20], [])
        self.assertNotIn("·", self.nav.shown()["octets"])
        capture(self.nav, "projecteur-octets-1280x720")
        self.nav.eval("document.getElementById('voir-octets').click()")
        wait_vue(self.nav, "the byte table hidden again", lambda v: not v["octets"] and v["couverture"] >= 0.8)

        relay.proc.terminate()
        self.assertEqual(relay.proc.wait(timeout=10 * SLOWDOWN), 0)
        self.wait_shown("the relay gone", lambda s: s["relais"] == "hors-ligne")
        v = wait_vue(self.nav, "the curves kept", lambda v: v["encre"]["courbes"] > 0 and axes_drawn(v))
        self.assertTrue(v["projecteur"])
        capture(self.nav, "projecteur-relais-arrete-1280x720")

        projecteur = "document.documentElement.classList.contains('projecteur')"
        plein = "!!document.fullscreenElement"
        self.nav.key("Escape", 27)
        wait_vue(self.nav, "the normal view back", lambda v: not v["projecteur"] and v["octets"])
        self.assertEqual(self.nav.eval("document.getElementById('projecteur').textContent"), "Vue projecteur")
        self.nav.click("#projecteur")
        wait_for("the projector view on the full screen", lambda: self.nav.eval(projecteur + " && " + plein))
        self.nav.click("#projecteur")
        wait_for("the normal view back", lambda: self.nav.eval("!(%s || %s)" % (projecteur, plein)))

    CSV = """new Promise((resolve) => {
      // The download link's click is where the file leaves the page.
      const click = HTMLAnchorElement.prototype.click;
      HTMLAnchorElement.prototype.click = function () {
        HTMLAnchorElement.prototype.click = click;
        fetch(this.href).then((r) => r.text()).then((text) => resolve({ name: this.download, text }));
      };
      document.getElementById('csv').click();
    })"""

    def csv(self):
        """The CSV's lines without its receive times, once they are checked:
        the page's clock in UTC, in the order the packets came."""
        got = self.nav.eval(self.CSV)
        self.assertRegex(got["name"], r"^lanquet5-\d{8}-\d{6}\.csv$")
        rows = [line.split(",") for line in got["text"].split("\r\n")[:-1]]
        self.assertEqual(rows[0][2], "heure_utc")
        heures = [r[2] for r in rows[1:]]
        for h in heures:
            self.assertRegex(h, HEURE)
        self.assertEqual(heures, sorted(heures))
        self.assertTrue(not heures or self.debut <= heures[0] and heures[-1] <= heure_utc(), (self.debut, heures))
        return [",".join(r[:2] + r[3:]) for r in rows]

    def set_value(self, id, value):
        self.nav.eval("""(() => { const e = document.getElementById(%s); e.value = %s;
                           e.dispatchEvent(new Event('change')); })()""" % (json.dumps(id), json.dumps(value)))

    def test_pause_et_csv(self):
        """The CSV holds what the chart shows: its duration, its channels,
        and, in a pause, the chart as it was when paused while the packets
        are still counted."""
        self.open_page()
        self.wait_shown("subscribed", lambda s: s["etat"] == "connecte")
        # One packet every 3 s by the ticks: 0 to 21 s.
        for k in range(8):
            self.publish("paquet", paquet(5000 + 3000 * k, tavix_releve(k)))
        self.wait_shown("eight packets", lambda s: s["paquets"] == 8)

        def row(k, *channels):
            return ",".join(["%d.000" % (3 * k), str(5000 + 3000 * k)] + [str(canal(k, j)) for j in channels])
        self.assertEqual(self.csv(), ["temps_s,tick,voie0,voie1"] + [row(k, 0, 1) for k in range(8)])
        self.set_value("duree", "10")
        self.assertEqual(self.csv(), ["temps_s,tick,voie0,voie1"] + [row(k, 0, 1) for k in range(4, 8)])

        self.nav.eval("document.getElementById('pause').click()")
        for k in range(8, 10):
            self.publish("paquet", paquet(5000 + 3000 * k, tavix_releve(k)))
        shown = self.wait_shown("the packets counted in the pause", lambda s: s["paquets"] == 10)
        self.assertEqual(shown["octets"], tavix_releve(9).hex())
        self.assertEqual(shown["voies"]["voie0"]["valeur"], str(canal(7, 0)))
        self.assertEqual(self.csv(), ["temps_s,tick,voie0,voie1"] + [row(k, 0, 1) for k in range(4, 8)])
        # A longer duration in the pause shows what came before it.
        self.set_value("duree", "30")
        self.assertEqual(len(self.csv()), 1 + 8)

        # Channel 2 ticked, channel 1 not, and a pair of bytes added by hand.
        self.nav.eval("""(() => {
          const box = (name) => document.querySelector('#voies tr[data-voie="' + name + '"] input');
          box('voie1').click();
          box('voie2').click();
        })()""")
        self.set_value("largeur", "2")
        self.set_value("index", "1")
        self.set_value("ordre", "be")
        self.nav.eval("document.getElementById('ajouter').click()")
        self.nav.eval("document.getElementById('pause').click()")
        lines = self.csv()
        self.assertEqual(lines[0], "temps_s,tick,voie0,voie2,octets1-2_be")
        self.assertEqual(len(lines), 1 + 10)
        last = tavix_releve(9)
        self.assertEqual(lines[-1], row(9, 0, 2) + "," + str(last[1] << 8 | last[2]))


def main():
    missing = missing_tools()
    if any(a.startswith("CourtierTest") for a in sys.argv[1:]):
        missing += [n for n, there in (("mosquitto", MOSQUITTO),
                                       ("mosquitto_pub (mosquitto-clients)", shutil.which("mosquitto_pub")))
                    if not there]
    if (any(a.endswith(("test_classe", "test_voies_du_relais", "test_projecteur")) for a in sys.argv[1:])
            and not os.access(MQTT_BIN, os.X_OK)):
        missing.append("lanquet5-mqtt (built with libmosquitto-dev)")
    if missing:
        print("needs %s: %s" % (" and ".join(missing), "failing" if REQUIRED else "skipped"))
        sys.exit(1 if REQUIRED else 77)
    for name, value in (("LANQUET5_BIN", LANQUET5), ("TAVIX_SIM_BIN", TAVIX_SIM),
                        ("LANQUET5_WEB_BIN", WEB_BIN), ("LANQUET5_WEB_DIR", WEB_DIR)):
        if not value:
            print("%s is not set" % name)
            sys.exit(2)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
