"""`cmake --install` into a folder of its own, then the installed programs
run as their users and the service run them: the files in their places, the
manual pages clean, the units' way of running the server, two instruments on
one PC from the template unit, the installed Python module reading the
installed server, and the installed launcher serving the installed page.
BUILD_DIR and SOURCE_DIR come from CTest."""

import os
import glob
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "navigateur"))
from banc_web import REQUIRED, SLOWDOWN, PontWeb, Processes, Simulateur, _tcp_entries, free_port, wait_for  # noqa: E402

BUILD = os.environ.get("BUILD_DIR", "")
SOURCE = os.environ.get("SOURCE_DIR", "")
PROGRAMS = ["lanquet5", "lanquet5-client", "tavix-sim", "lanquet5-web"]
# The relay is built only with libmosquitto; CI says it must be there.
RELAY_BUILT = os.access(os.path.join(BUILD, "tools", "lanquet5-mqtt"), os.X_OK)
RELAY_REQUIRED = os.environ.get("LANQUET5_REQUIRE_MQTT") == "1"
if RELAY_BUILT or RELAY_REQUIRED:
    PROGRAMS.append("lanquet5-mqtt")


def install(prefix, destdir=None):
    # Everything is in the one unnamed component; naming it keeps this run's
    # list of files out of the build tree's install_manifest.txt.
    env = dict(os.environ, DESTDIR=destdir) if destdir else None
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix, "--component", "Unspecified"],
                   check=True, stdout=subprocess.DEVNULL, env=env)


def needs(tool):
    """Skips without the tool, or fails where the run says everything is there."""
    if shutil.which(tool):
        return lambda f: f
    if REQUIRED:
        return lambda f: (lambda self: self.fail("needs %s" % tool))
    return unittest.skip("needs " + tool)


def needs_relay(f):
    if RELAY_BUILT or RELAY_REQUIRED:
        return f
    return unittest.skip("lanquet5-mqtt not built (libmosquitto-dev)")(f)


def unit_settings(path, instance=None):
    """The [Service] settings of a unit file, each name to its list of values;
    a template's %i made the instance's name."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if instance is not None:
                line = line.replace("%i", instance)
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                name, _, value = line.partition("=")
                settings.setdefault(name, []).append(value)
    return settings


def environment_file(path):
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, value = line.partition("=")
                env[name] = value
    return env


class Installation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="lanquet5-install-")
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        install(cls.prefix)
        cls.units = os.path.join(cls.prefix, "lib", "systemd", "system")
        cls.unit = os.path.join(cls.units, "lanquet5.service")
        cls.template = os.path.join(cls.units, "lanquet5@.service")
        cls.env_file = os.path.join(cls.prefix, "etc", "default", "lanquet5")
        cls.relay_unit = os.path.join(cls.prefix, "lib", "systemd", "system", "lanquet5-mqtt.service")
        cls.relay_env_file = os.path.join(cls.prefix, "etc", "default", "lanquet5-mqtt")
        # The system's python3 reads it from there when the prefix is its own.
        cls.python_dir = glob.glob(os.path.join(cls.prefix, "lib", "python3*", "dist-packages"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.procs = Processes()
        self.addCleanup(self.procs.stop_all)

    def bin(self, name):
        return os.path.join(self.prefix, "bin", name)

    def test_chaque_fichier_a_sa_place(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.assertTrue(os.access(self.bin(name), os.X_OK))
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "man", "man1", name + ".1")))
        page = os.path.join(SOURCE, "web")
        names = [os.path.relpath(os.path.join(d, f), page) for d, _, files in os.walk(page) for f in files]
        self.assertIn(os.path.join("vendor", "mqtt.min.js"), names)
        for name in names:
            with self.subTest(page=name):
                with open(os.path.join(self.prefix, "share", "lanquet5", "web", name), "rb") as a, \
                        open(os.path.join(SOURCE, "web", name), "rb") as b:
                    self.assertEqual(a.read(), b.read())
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "man", "man7", "lanquet5.7")))
        self.assertTrue(os.path.isfile(self.unit))
        self.assertTrue(os.path.isfile(self.template))
        self.assertTrue(os.path.isfile(self.env_file))
        if "lanquet5-mqtt" in PROGRAMS:
            self.assertTrue(os.path.isfile(self.relay_unit))
            self.assertTrue(os.path.isfile(self.relay_env_file))
        self.assertEqual(len(self.python_dir), 1, self.python_dir)
        for name in ("__init__.py", "__main__.py", "simulateur.py"):
            with self.subTest(module=name):
                self.assertTrue(os.path.isfile(os.path.join(self.python_dir[0], "lanquet5", name)))
        for name in ("README.md", "python/lire.py", "javascript/lanquet5.js", "octave/lanquet5_lire.m", "tableur.md"):
            with self.subTest(example=name):
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "doc", "lanquet5", "examples", name)))
        # The guides a teacher and the students read on the lab PC, as written.
        for name in ("README.md", "docs/guide-enseignant.md", "docs/guide-eleve.md"):
            with self.subTest(guide=name):
                with open(os.path.join(self.prefix, "share", "doc", "lanquet5", os.path.basename(name)), "rb") as a, \
                        open(os.path.join(SOURCE, name), "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_sous_usr_local_les_reglages_vont_dans_etc(self):
        """The default prefix: settings where an administrator looks for
        them, manual pages where man finds them, the module where the
        system's python3 reads."""
        root = os.path.join(self.tmp.name, "racine")
        install("/usr/local", destdir=root)
        self.assertTrue(os.path.isfile(os.path.join(root, "etc", "default", "lanquet5")))
        self.assertFalse(os.path.exists(os.path.join(root, "usr", "local", "etc")))
        for unit, env_file in (("lanquet5.service", "-/etc/default/lanquet5"),
                               ("lanquet5@.service", "/etc/default/lanquet5-%i")):
            with self.subTest(unit=unit):
                s = unit_settings(os.path.join(root, "usr", "local", "lib", "systemd", "system", unit))
                self.assertEqual(s["EnvironmentFile"], [env_file])
                self.assertEqual(shlex.split(s["ExecStart"][0])[0], "/usr/local/bin/lanquet5")
                with open(os.path.join(root, "usr", "local", "lib", "systemd", "system", unit)) as f:
                    self.assertIn("Documentation=man:lanquet5(1) man:lanquet5(7)\n", f.read())
        modules = glob.glob(os.path.join(root, "usr", "local", "lib", "python3*", "dist-packages", "lanquet5"))
        self.assertEqual(len(modules), 1, modules)

    def test_le_service_garde_ses_reglages(self):
        """An administrator's settings survive the next install; the unit
        names this install's programs and settings file."""
        with open(self.env_file, "a") as f:
            f.write("LANQUET5_PORT=2500\n")
        install(self.prefix)
        self.assertEqual(environment_file(self.env_file)["LANQUET5_PORT"], "2500")
        s = unit_settings(self.unit)
        self.assertEqual(s["EnvironmentFile"], ["-" + self.env_file])
        self.assertEqual(shlex.split(s["ExecStart"][0])[0], self.bin("lanquet5"))
        self.assertIn("LANQUET5_CONSOLE=/dev/null", s["Environment"])
        self.assertEqual(s["StandardInput"], ["null"])
        self.assertEqual(s["KillSignal"], ["SIGTERM"])
        self.assertEqual(s["Restart"], ["on-failure"])

    @needs_relay
    def test_le_relais_garde_ses_reglages(self):
        with open(self.relay_env_file, "a") as f:
            f.write("LANQUET5_MQTT_ARGS=--broker ailleurs:1884 labo\n")
        install(self.prefix)
        self.assertEqual(environment_file(self.relay_env_file)["LANQUET5_MQTT_ARGS"], "--broker ailleurs:1884 labo")
        s = unit_settings(self.relay_unit)
        self.assertEqual(s["EnvironmentFile"], ["-" + self.relay_env_file])
        self.assertEqual(shlex.split(s["ExecStart"][0]), [self.bin("lanquet5-mqtt"), "$LANQUET5_MQTT_ARGS"])
        self.assertEqual(s["KillSignal"], ["SIGTERM"])
        self.assertEqual(s["Restart"], ["on-failure"])
        # A bad command line in the settings is not tried again and again,
        # nor a broker whose ACL drops what the relay publishes.
        self.assertEqual(s["RestartPreventExitStatus"], ["2 3"])

    @needs("groff")
    def test_les_pages_de_manuel_sont_propres(self):
        pages = [os.path.join("man1", name + ".1") for name in PROGRAMS] + [os.path.join("man7", "lanquet5.7")]
        for name in pages:
            with self.subTest(page=name):
                page = os.path.join(self.prefix, "share", "man", name)
                r = subprocess.run(["groff", "-t", "-man", "-ww", "-z", "-Tutf8", page],
                                   capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (0, ""))

    @needs("systemd-analyze")
    def test_systemd_lit_les_unites(self):
        """Everything the units name is there, their documentation too."""
        # A template is checked through an instance of it.
        instance = os.path.join(self.tmp.name, "lanquet5@salle2.service")
        shutil.copy(self.template, instance)
        units = [self.unit, instance] + ([self.relay_unit] if "lanquet5-mqtt" in PROGRAMS else [])
        for unit in units:
            with self.subTest(unit=os.path.basename(unit)):
                r = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True)
                # Only what concerns this unit: the host's own units may have faults.
                ours = [l for l in r.stderr.splitlines() if "lanquet5" in l]
                self.assertEqual(ours, [])

    def run_as_the_unit_does(self, overrides, unit=None, instance=None):
        """A program started as its unit starts it (the server's by
        default; a template's for an instance): its environment, its
        settings file (with the test's devices and ports put in), its
        command line with the $VARIABLES split into words, input at its end."""
        s = unit_settings(unit or self.unit, instance)
        settings = environment_file(s["EnvironmentFile"][0].lstrip("-"))
        settings.update(overrides)
        env = dict(os.environ)
        for assignment in s.get("Environment", []):
            for word in shlex.split(assignment):
                name, _, value = word.partition("=")
                env[name] = value
        env.update(settings)
        argv = []
        for word in shlex.split(s["ExecStart"][0]):
            argv += env.get(word[1:], "").split() if word.startswith("$") else [word]
        out = self.procs.log_file(os.path.join(self.tmp.name, "service-%d.out" % len(self.procs.started)))
        return self.procs.start(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT), out.name

    def test_le_serveur_tourne_comme_le_lance_le_service(self):
        sim = Simulateur(self.procs, self.bin("tavix-sim"), self.tmp.name)
        port = free_port()
        server, _ = self.run_as_the_unit_does({"LANQUET5_COM1": sim.device, "LANQUET5_COM2": "/nonexistent",
                                               "LANQUET5_PORT": str(port)})
        def listening():
            if server.poll() is not None:
                raise AssertionError("the server ended with status %d" % server.returncode)
            return _tcp_entries(port, "0A")
        wait_for("the server listening", listening)
        r = subprocess.run([self.bin("lanquet5-client"), "--count", "3", "127.0.0.1", str(port)],
                           capture_output=True, text=True, timeout=30 * SLOWDOWN)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 3)
        # systemctl stop: SIGTERM, and a clean end that is not restarted.
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(timeout=10 * SLOWDOWN), 0)

    @needs_relay
    @needs("mosquitto_sub")
    def test_le_relais_tourne_comme_le_lance_le_service(self):
        """The installed relay, run the unit's way between an installed
        server and a broker of the test's own, says the stream is there;
        systemctl stop's SIGTERM ends it with status 0 after "hors ligne"."""
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))
        from banc_mqtt import Abonne, Mosquitto
        sim = Simulateur(self.procs, self.bin("tavix-sim"), self.tmp.name)
        port = free_port()
        self.run_as_the_unit_does({"LANQUET5_COM1": sim.device, "LANQUET5_COM2": "/nonexistent",
                                   "LANQUET5_PORT": str(port), "LANQUET5_ARGS": "5"})
        broker = Mosquitto(self.procs, self.tmp.name)
        prefix = "lanquet5/installe"
        sub = Abonne(self.procs, self.tmp.name, broker.port, prefix + "/etat")
        relay, out = self.run_as_the_unit_does(
            {"LANQUET5_MQTT_ARGS": "--broker 127.0.0.1:%d --topic %s 127.0.0.1 %d" % (broker.port, prefix, port)},
            self.relay_unit)
        def state(wanted):
            if relay.poll() is not None and wanted != "hors ligne":
                with open(out) as f:
                    raise AssertionError("the relay ended with status %d: %s" % (relay.returncode, f.read()))
            return sub.etat() == wanted
        wait_for("the relay saying en ligne", lambda: state("en ligne"))
        relay.send_signal(signal.SIGTERM)
        self.assertEqual(relay.wait(timeout=10 * SLOWDOWN), 0)
        wait_for("the relay saying hors ligne", lambda: state("hors ligne"))

    def test_deux_instruments_sur_un_pc(self):
        """lanquet5@salle1 and lanquet5@salle2, each with its own settings
        file, device and port: each serves its own interface."""
        servers = {}
        # Two simulators that reply differently, so that each server's
        # packets tell which interface they came from.
        for salle, options in (("salle1", []), ("salle2", ["--garbage"])):
            workdir = os.path.join(self.tmp.name, salle)
            os.mkdir(workdir)
            sim = Simulateur(self.procs, self.bin("tavix-sim"), workdir, *options)
            port = free_port()
            with open(self.env_file) as f, open(self.env_file + "-" + salle, "w") as g:
                g.write(f.read() + "LANQUET5_COM1=%s\nLANQUET5_COM2=/nonexistent\nLANQUET5_PORT=%d\n"
                        % (sim.device, port))
            server, _ = self.run_as_the_unit_does({}, self.template, salle)
            servers[salle] = (sim, server, port)
        for salle, (sim, server, port) in servers.items():
            with self.subTest(instrument=salle):
                wait_for("lanquet5@%s listening" % salle, lambda: self.listening(server, port))
                r = subprocess.run([self.bin("lanquet5-client"), "--count", "3", "127.0.0.1", str(port)],
                                   capture_output=True, text=True, timeout=30 * SLOWDOWN)
                self.assertEqual(r.returncode, 0, r.stderr)
                # The replies came from this instrument's own simulator.
                sent = {hexa for _, hexa in sim.replies()}
                for line in r.stdout.splitlines():
                    self.assertIn("".join(line.split()[3:]), sent)
        for salle, (_, server, _) in servers.items():
            with self.subTest(instrument=salle):
                server.send_signal(signal.SIGTERM)
                self.assertEqual(server.wait(timeout=10 * SLOWDOWN), 0)

    def test_le_module_python_installe(self):
        """The installed module, not the sources', reads the installed server."""
        sim = Simulateur(self.procs, self.bin("tavix-sim"), self.tmp.name)
        port = free_port()
        server, _ = self.run_as_the_unit_does({"LANQUET5_COM1": sim.device, "LANQUET5_COM2": "/nonexistent",
                                               "LANQUET5_PORT": str(port)})
        wait_for("the server listening", lambda: self.listening(server, port))
        env = dict(os.environ, PYTHONPATH=self.python_dir[0])
        r = subprocess.run([sys.executable, "-c", "import lanquet5; print(lanquet5.__file__)"],
                           capture_output=True, text=True, env=env, cwd=self.tmp.name)
        self.assertTrue(r.stdout.startswith(self.python_dir[0]), r.stdout + r.stderr)
        r = subprocess.run([sys.executable, "-m", "lanquet5", "--csv", "--count", "3", "127.0.0.1", str(port)],
                           capture_output=True, text=True, env=env, cwd=self.tmp.name, timeout=30 * SLOWDOWN)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 4)

    @staticmethod
    def listening(server, port):
        if server.poll() is not None:
            raise AssertionError("the server ended with status %d" % server.returncode)
        return _tcp_entries(port, "0A")

    def test_sans_interface_le_service_echoue_et_sera_relance(self):
        server, out = self.run_as_the_unit_does({"LANQUET5_COM1": "/nonexistent", "LANQUET5_COM2": "/nonexistent",
                                                 "LANQUET5_PORT": str(free_port())})
        # Nobody is there to press Enter: the end must not wait for one.
        self.assertEqual(server.wait(timeout=20 * SLOWDOWN), 6)
        with open(out, "rb") as f:
            self.assertIn(b"Pas d'tavix, le serveur ne peut pas continuer", f.read())

    def test_le_lanceur_refuse_les_mauvais_arguments(self):
        """Nothing odd reaches websockify: it would take it for an option or
        listen somewhere else than asked."""
        cases = [([""], "bad host"), (["--", "-x"], "bad host"), (["a b"], "bad host"),
                 (["h", "0"], "bad server port"), (["h", "65536"], "bad server port"),
                 (["h", "2x"], "bad server port"), (["--listen", "-1:80"], "bad listening"),
                 (["--listen", "x:"], "bad listening port"), (["--listen"], "needs a value"),
                 (["a", "1", "2"], "too many"), (["--bogus"], "unknown option")]
        for args, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([self.bin("lanquet5-web"), *args], capture_output=True, text=True,
                                   timeout=10 * SLOWDOWN)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")

    @staticmethod
    def web_root(pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().decode().split("\0")
        except FileNotFoundError:
            return None
        return argv[argv.index("--web") + 1] if "--web" in argv else None

    @needs("websockify")
    def test_le_lanceur_installe_sert_la_page_installee(self):
        os.environ.pop("LANQUET5_WEB_DIR", None)
        web = PontWeb(self.procs, self.bin("lanquet5-web"), self.tmp.name, free_port())
        # The folder websockify serves is the installed one, not the sources'.
        served = wait_for("websockify started", lambda: self.web_root(web.proc.pid))
        self.assertEqual(served, os.path.join(self.prefix, "share", "lanquet5", "web"))
        with urllib.request.urlopen(web.url + "records.js", timeout=5) as r:
            with open(os.path.join(SOURCE, "web", "records.js"), "rb") as f:
                self.assertEqual(r.read(), f.read())
        with open(web.out.name) as f:
            first = f.readline()
        self.assertRegex(first, re.escape("http://127.0.0.1:%d/" % web.port))


if __name__ == "__main__":
    if not BUILD or not SOURCE:
        print("BUILD_DIR and SOURCE_DIR must be set")
        sys.exit(2)
    unittest.main(verbosity=2)
