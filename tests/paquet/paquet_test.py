"""The Debian package on this machine, as an administrator uses it: installed
with apt-get, nothing started; the installed server run the unit's way
against the installed simulator; the installed Python module reading it;
then purged, leaving nothing behind. It installs into the system itself, so
CI runs it as root on its throwaway machine; CTest does not.

    paquet_test.py lanquet5_VERSION_ARCH.deb
"""

import os
import subprocess
import sys
import tempfile
import unittest

ICI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ICI, "..", "navigateur"))
sys.path.insert(0, os.path.join(ICI, "..", "installation"))
from banc_web import SLOWDOWN, Processes, Simulateur, _tcp_entries, free_port, wait_for  # noqa: E402
from installation_test import environment_file, unit_settings  # noqa: E402

DEB = ""
UNITS = "/usr/lib/systemd/system"
MODULE = "/usr/lib/python3/dist-packages/lanquet5"
PYTHON = "/usr/bin/python3"
# What the package must bring, and take away again on purge.
FILES = ["/usr/bin/lanquet5", "/usr/bin/lanquet5-client", "/usr/bin/tavix-sim", "/usr/bin/lanquet5-web",
         "/usr/share/lanquet5/web/index.html", "/usr/share/man/man1/lanquet5.1.gz",
         "/usr/share/man/man7/lanquet5.7.gz", UNITS + "/lanquet5.service", UNITS + "/lanquet5@.service",
         "/etc/default/lanquet5", MODULE + "/__init__.py", "/usr/share/doc/lanquet5/copyright",
         "/usr/share/doc/lanquet5/examples/python/lire.py"]
# The relay is in the package where it was built; CI says it must be.
if os.environ.get("LANQUET5_REQUIRE_MQTT") == "1":
    FILES += ["/usr/bin/lanquet5-mqtt", "/usr/share/man/man1/lanquet5-mqtt.1.gz", UNITS + "/lanquet5-mqtt.service",
              "/etc/default/lanquet5-mqtt"]


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def installed_running():
    """Processes running a program the package installed (others, built
    elsewhere, may run on the machine)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            continue
        if exe.startswith("/usr/bin/lanquet5") or exe == "/usr/bin/tavix-sim":
            found.append((pid, exe))
    return found


class Paquet(unittest.TestCase):
    # The steps depend on each other: unittest runs them in the order of
    # their names.

    def test_1_installe_sans_rien_demarrer(self):
        r = run("apt-get", "install", "-y", "-q", DEB, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for path in FILES:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(path))
        self.assertEqual(installed_running(), [])
        conffiles = run("dpkg-query", "-W", "-f", "${Conffiles}", "lanquet5").stdout
        for path in FILES:
            if path.startswith("/etc/"):
                self.assertIn(path + " ", conffiles)
        # Every program's library needs were found and declared.
        depends = run("dpkg-query", "-W", "-f", "${Depends}", "lanquet5").stdout
        for library in ("libc6", "libstdc++6"):
            self.assertIn(library, depends)

    def test_2_le_serveur_installe_tourne_comme_le_lance_le_service(self):
        tmp = tempfile.TemporaryDirectory(prefix="lanquet5-paquet-")
        self.addCleanup(tmp.cleanup)
        procs = Processes()
        self.addCleanup(procs.stop_all)
        sim = Simulateur(procs, "/usr/bin/tavix-sim", tmp.name)
        port = free_port()

        s = unit_settings(UNITS + "/lanquet5.service")
        env = dict(os.environ)
        for assignment in s["Environment"]:
            name, _, value = assignment.partition("=")
            env[name] = value
        env.update(environment_file(s["EnvironmentFile"][0].lstrip("-")))
        env.update({"LANQUET5_COM1": sim.device, "LANQUET5_COM2": "/nonexistent", "LANQUET5_PORT": str(port)})
        argv = []
        for word in s["ExecStart"][0].split():
            argv += env.get(word[1:], "").split() if word.startswith("$") else [word]
        self.assertEqual(argv[0], "/usr/bin/lanquet5")
        out = procs.log_file(os.path.join(tmp.name, "lanquet5.out"))
        server = procs.start(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

        def listening():
            if server.poll() is not None:
                raise AssertionError("the server ended with status %d" % server.returncode)
            return _tcp_entries(port, "0A")
        wait_for("the installed server listening", listening)

        r = run("/usr/bin/lanquet5-client", "--count", "3", "127.0.0.1", str(port), timeout=30 * SLOWDOWN)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 3)
        # The system's python3 finds the module by itself, as a student's does.
        bare = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        r = run(PYTHON, "-c", "import lanquet5; print(lanquet5.__file__)", env=bare, cwd=tmp.name)
        self.assertEqual(r.stdout.strip(), MODULE + "/__init__.py", r.stderr)
        r = run(PYTHON, "-m", "lanquet5", "--csv", "--count", "3", "127.0.0.1", str(port),
                env=bare, cwd=tmp.name, timeout=30 * SLOWDOWN)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0],
                         "tick,heure_utc,ms_since_previous," + ",".join("b%d" % i for i in range(13)))
        self.assertEqual(len(r.stdout.splitlines()), 4)

        server.terminate()
        self.assertEqual(server.wait(timeout=10 * SLOWDOWN), 0)

    def test_3_purge_ne_laisse_rien(self):
        r = run("apt-get", "purge", "-y", "-q", "lanquet5", env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("not empty so not removed", r.stdout + r.stderr)
        for path in FILES + [MODULE]:
            with self.subTest(path=path):
                self.assertFalse(os.path.exists(path))
        self.assertNotEqual(run("dpkg-query", "-W", "lanquet5").returncode, 0)


if __name__ == "__main__":
    if len(sys.argv) != 2 or not sys.argv[1].endswith(".deb"):
        print(__doc__.strip())
        sys.exit(2)
    DEB = os.path.abspath(sys.argv.pop())
    unittest.main(verbosity=2)
