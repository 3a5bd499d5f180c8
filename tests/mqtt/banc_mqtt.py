"""What the MQTT tests run beside the server: mosquitto started on free
loopback ports with a configuration written here, the relay lanquet5-mqtt,
and mosquitto_sub subscribers whose every message is read back. Builds on
the live page's bench (tests/navigateur/banc_web.py) for the processes,
the simulator and the server. Every wait polls for a condition."""

import datetime
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "navigateur"))
from banc_web import SLOWDOWN, _socket_inodes, _tcp_entries, free_port, port_of, tcp_sockets, wait_for  # noqa: E402

# CI sets this so that a missing mosquitto or relay fails instead of skipping.
REQUIRED = os.environ.get("LANQUET5_REQUIRE_MQTT") == "1"
MOSQUITTO = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.access("/usr/sbin/mosquitto", os.X_OK) else None)


HEURE = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$"


def heure_utc():
    """Now, as the readers write a receive time; such texts sort as times."""
    t = datetime.datetime.now(datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def missing_tools(relay):
    need = []
    if not MOSQUITTO:
        need.append("mosquitto")
    if not shutil.which("mosquitto_sub"):
        need.append("mosquitto_sub (mosquitto-clients)")
    if not relay or not os.access(relay, os.X_OK):
        need.append("lanquet5-mqtt (built with libmosquitto-dev)")
    return need


def autorite(workdir, nom):
    """A certificate authority of the test's own, and a certificate it signed
    for the broker on 127.0.0.1; their files (ca, cert, key)."""
    base = os.path.join(workdir, nom)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    openssl("req", "-x509", *ec, "-keyout", base + "-ca.key", "-out", base + "-ca.pem", "-days", "2",
            "-subj", "/CN=" + nom)
    openssl("req", *ec, "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=localhost")
    with open(base + ".ext", "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", base + ".csr", "-CA", base + "-ca.pem", "-CAkey", base + "-ca.key",
            "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext")
    return base + "-ca.pem", base + ".pem", base + ".key"


def en_attente_de_lecture(pid, port_distant):
    """Bytes received and not yet read by the process on its connections to
    a port, from /proc/net/tcp."""
    inodes = _socket_inodes(pid)
    return sum(int(f[4].split(":")[1], 16) for f in tcp_sockets() if port_of(f[2]) == port_distant and f[9] in inodes)


class BrokerSourd:
    """Not mosquitto: a peer that takes the relay's connection, accepts its
    CONNECT, and then reads nothing more, with a small receive buffer, so
    that the relay meets a broker too slow for it within a second rather
    than after the megabytes a real stopped broker's kernel would absorb."""

    def __init__(self):
        self.ecoute = socket.socket()
        self.ecoute.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.ecoute.bind(("127.0.0.1", 0))
        self.ecoute.listen(1)
        self.port = self.ecoute.getsockname()[1]
        self.conn = None

    def accepte(self):
        self.ecoute.settimeout(20 * SLOWDOWN)
        self.conn, _ = self.ecoute.accept()
        self.conn.settimeout(20 * SLOWDOWN)
        # The fixed header, then the remaining length, 7 bits a byte.
        def octets(n):
            b = b""
            while len(b) < n:
                chunk = self.conn.recv(n - len(b))
                if not chunk:
                    raise AssertionError("the relay closed before its CONNECT was whole")
                b += chunk
            return b
        if octets(1) != b"\x10":
            raise AssertionError("the relay's first packet is no CONNECT")
        longueur, facteur = 0, 1
        while True:
            b = octets(1)[0]
            longueur += (b & 0x7F) * facteur
            facteur *= 128
            if b < 0x80:
                break
        octets(longueur)
        self.conn.sendall(b"\x20\x02\x00\x00")

    def close(self):
        if self.conn:
            self.conn.close()
        self.ecoute.close()


class Mosquitto:
    """A broker of the test's own: a plain listener on a free loopback port,
    a websockets one too with `websockets`, and any further configuration
    lines (a bridge section, say). stop() and start() again keep its ports."""

    def __init__(self, procs, workdir, name="mosquitto", websockets=False, lignes=()):
        self.procs = procs
        self.port = free_port()
        self.ws_port = free_port() if websockets else None
        self.conf = os.path.join(workdir, name + ".conf")
        self.log = os.path.join(workdir, name + ".log")
        conf = ["listener %d 127.0.0.1" % self.port]
        if websockets:
            conf += ["listener %d 127.0.0.1" % self.ws_port, "protocol websockets"]
        # Started as root, it would become the user "mosquitto", who cannot
        # read the files the test writes in its own folder.
        conf += ["user " + pwd.getpwuid(os.getuid()).pw_name]
        conf += ["allow_anonymous true",
                 # Subscribers that lag behind a burst keep every packet of it.
                 "max_queued_messages 100000"]
        conf += list(lignes)
        with open(self.conf, "w") as f:
            f.write("\n".join(conf) + "\n")
        self.proc = None
        self.start()

    def start(self):
        self.out = self.procs.log_file(self.log + ".%d" % len(self.procs.started))
        self.proc = self.procs.start([MOSQUITTO, "-c", self.conf], stdout=self.out, stderr=subprocess.STDOUT)
        ports = [p for p in (self.port, self.ws_port) if p]
        wait_for("mosquitto listening on %s" % ports, lambda: self._alive() and all(_tcp_entries(p, "0A") for p in ports))

    def _alive(self):
        if self.proc.poll() is not None:
            with open(self.out.name) as f:
                raise AssertionError("mosquitto ended with status %d: %s" % (self.proc.returncode, f.read()))
        return True

    def fige(self):
        """SIGSTOP: the broker handles nothing, while its kernel still takes
        connections and bytes into its sockets' buffers."""
        self.proc.send_signal(signal.SIGSTOP)

    def reprend(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        self.reprend()
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=10 * SLOWDOWN)
        # Its listening sockets are gone with it; wait for the kernel to agree.
        wait_for("mosquitto's port free", lambda: not _tcp_entries(self.port, "0A"))
        return status


def pont(nom, broker, motif):
    """The configuration lines of a bridge that brings `motif` from `broker`."""
    return ["connection " + nom, "address 127.0.0.1:%d" % broker.port, "topic %s in 0" % motif,
            "cleansession true", "restart_timeout 1"]


class Relais:
    """lanquet5-mqtt pointed at a server and a broker, its messages in a file."""

    def __init__(self, procs, binary, workdir, broker_port, server_port, prefix, *options):
        self.prefix = prefix
        self.log = os.path.join(workdir, "lanquet5-mqtt-%d.log" % len(procs.started))
        out = procs.log_file(self.log)
        self.proc = procs.start([binary, "--broker", "127.0.0.1:%d" % broker_port, "--topic", prefix,
                                 *options, "127.0.0.1", str(server_port)],
                                stdout=out, stderr=subprocess.STDOUT)

    def messages(self):
        with open(self.log, errors="replace") as f:
            return f.read()


class Abonne:
    """mosquitto_sub on some topics; each message is one line of its topic and
    its payload in hex, read back as (topic, bytes)."""

    def __init__(self, procs, workdir, port, *topics):
        self.path = os.path.join(workdir, "abonne-%d.out" % len(procs.started))
        out = procs.log_file(self.path)
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-F", "%t %x"]
        for t in topics:
            argv += ["-t", t]
        self.proc = procs.start(argv, stdout=out, stderr=subprocess.STDOUT)

    def messages(self):
        with open(self.path) as f:
            lines = [l.rstrip("\n") for l in f if l.endswith("\n")]
        out = []
        for l in lines:
            topic, _, payload = l.partition(" ")
            try:
                out.append((topic, bytes.fromhex(payload)))
            except ValueError:
                out.append((topic, None))
        return out

    def de(self, suffix):
        return [p for t, p in self.messages() if t.endswith("/" + suffix)]

    def etats(self):
        return [p.decode("utf-8") for p in self.de("etat")]

    def etat(self):
        e = self.etats()
        return e[-1] if e else None


class Flux:
    """A raw client of the server read by a thread of its own: every 18-byte
    record with the moment it came, as (time.monotonic(), bytes)."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        self.records = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        data = b""
        self.sock.settimeout(None)
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            now = time.monotonic()
            data += chunk
            n = len(data) // 18
            with self.lock:
                self.records += [(now, data[i * 18:(i + 1) * 18]) for i in range(n)]
            data = data[n * 18:]

    def tous(self):
        with self.lock:
            return list(self.records)
