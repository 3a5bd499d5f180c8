"""The live page's bench: the simulated interface, the server run headless,
websockify through lanquet5-web, and a headless Chromium driven over its
DevTools pipe. Every wait polls for a condition until a deadline."""

import base64
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

SLOWDOWN = float(os.environ.get("LANQUET5_TEST_SLOWDOWN", "1") or 1)
# CI sets this so that a missing browser or websockify fails instead of skipping.
REQUIRED = os.environ.get("LANQUET5_REQUIRE_BROWSER") == "1"


def deadline(seconds):
    return time.monotonic() + seconds * SLOWDOWN


RECORD = 18


def read_records(sock, count, seconds=20.0):
    """The next count 18-byte records a raw client gets, as they came."""
    data = b""
    end = deadline(seconds)
    while len(data) < count * RECORD:
        sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            chunk = None
        if chunk == b"":
            raise AssertionError("the server closed the raw client after %d bytes" % len(data))
        if chunk:
            data += chunk
        if time.monotonic() > end:
            raise AssertionError("the raw client has %d of %d bytes" % (len(data), count * RECORD))
    return [data[i:i + RECORD] for i in range(0, len(data), RECORD)]


def wait_for(what, check, seconds=20.0, step=0.05):
    """Polls check() until it returns something true; returns that."""
    end = deadline(seconds)
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("still waiting after %.0f s: %s" % (seconds * SLOWDOWN, what))
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing_tools():
    need = [n for n in ("chromium", "websockify") if shutil.which(n) is None]
    return need


def tcp_sockets():
    """The fields of each line of the kernel's IPv4 and IPv6 TCP tables."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    yield line.split()
        except FileNotFoundError:
            pass


def port_of(address):
    """The port of a table's hex ADDRESS:PORT field."""
    return int(address.rsplit(":", 1)[1], 16)


def _tcp_entries(port, state):
    """Socket inodes on a local port in a TCP state (0A listening), from
    /proc/net/tcp."""
    return {f[9] for f in tcp_sockets() if port_of(f[1]) == port and f[3] == state}


def _unix_inodes():
    """Inodes of every Unix socket, from /proc/net/unix: the server holds one
    towards the process that keeps a copy of its serial line."""
    try:
        with open("/proc/net/unix") as f:
            return {l.split()[6] for l in list(f)[1:] if len(l.split()) >= 7}
    except FileNotFoundError:
        return set()


def _socket_inodes(pid):
    found = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            m = re.fullmatch(r"socket:\[(\d+)\]", target)
            if m:
                found.add(m.group(1))
    except FileNotFoundError:
        pass
    return found


def _group_members(pgid):
    """Live processes of a group; zombies are gone for our purposes."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry))
    return members


def _stop_group(pgid):
    """Stops what is left of a group, and waits until none of it is left:
    a helper still writing would race the removal of the test's folder."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if not _group_members(pgid):
            return
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        end = deadline(5)
        while _group_members(pgid) and time.monotonic() < end:
            time.sleep(0.05)


class Processes:
    """Every process started here is stopped at the end, whatever happened."""

    def __init__(self):
        self.started = []
        self.files = []
        self.fds = []

    def log_file(self, path):
        f = open(path, "wb")
        self.files.append(f)
        return f

    def start(self, argv, group=False, **kw):
        """group: the program starts helpers of its own (Chromium does), so
        it gets a process group, and stopping it waits for all of them."""
        p = subprocess.Popen(argv, start_new_session=group, **kw)
        p.group = group
        self.started.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.started):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.started):
            try:
                p.wait(timeout=5 * SLOWDOWN)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            if p.group:
                _stop_group(p.pid)
            if p.stdout:
                p.stdout.close()
        for f in self.files:
            f.close()
        for fd in self.fds:
            os.close(fd)
        self.files, self.fds = [], []


class Simulateur:
    def __init__(self, procs, binary, workdir, *options):
        self.log = os.path.join(workdir, "tavix.log")
        self.proc = procs.start([binary, "--log", self.log, *options],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # The server raises its priority where it may (as root, in CI); the
        # interface it stands for is hardware and answers at once, so it must
        # not wait behind a loaded machine's servers past the half second
        # the identification probe allows.
        try:
            os.setpriority(os.PRIO_PROCESS, self.proc.pid, -10)
        except PermissionError:
            pass
        line = b""
        end = deadline(10)
        while not line.endswith(b"\n"):
            left = end - time.monotonic()
            ready = select.select([self.proc.stdout], [], [], max(0, left))[0]
            chunk = os.read(self.proc.stdout.fileno(), 256) if ready else b""
            if not chunk:
                raise AssertionError("tavix-sim printed no device")
            line += chunk
        self.device = line.decode().strip()

    def release(self):
        self.proc.send_signal(signal.SIGUSR1)

    def replies(self):
        """(k, hex) of every reply sent so far."""
        try:
            with open(self.log) as f:
                lines = [l.split() for l in f if l.endswith("\n")]
        except FileNotFoundError:
            return []
        return [(int(l[0]), l[2]) for l in lines if len(l) >= 3]


class Serveur:
    """lanquet5 as its service runs it: no console, standard input at its end."""

    def __init__(self, procs, binary, workdir, device, port, *args, env=None):
        self.port = port
        e = dict(os.environ)
        e.update({"LANQUET5_CONSOLE": "/dev/null", "LANQUET5_COM1": device,
                  "LANQUET5_COM2": "/nonexistent", "LANQUET5_PORT": str(port)})
        e.update(env or {})
        self.out = procs.log_file(os.path.join(workdir, "lanquet5-%d.out" % len(procs.started)))
        self.proc = procs.start([binary, *args], env=e, stdin=subprocess.DEVNULL,
                                stdout=self.out, stderr=subprocess.STDOUT)
        wait_for("the server listening on port %d" % port,
                 lambda: self._check_alive() and _tcp_entries(port, "0A"))

    def _check_alive(self):
        if self.proc.poll() is not None:
            with open(self.out.name, "rb") as f:
                said = f.read().decode("cp1252", "replace")
            raise AssertionError("the server ended with status %d; its output: %r" % (self.proc.returncode, said))
        return True

    def accepted(self):
        """How many client connections the server holds: its open TCP sockets
        but the listening one. A client leaves the count only when the server
        closes its socket, which it does once it has counted the client off
        and freed its place. The kernel's table of connections is no such
        measure: a connection reset by its peer leaves it at once, while the
        server holds the socket until a send to it fails."""
        return len(_socket_inodes(self.proc.pid) - _tcp_entries(self.port, "0A") - _unix_inodes())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=10 * SLOWDOWN)


class PontWeb:
    def __init__(self, procs, script, workdir, server_port):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.out = procs.log_file(os.path.join(workdir, "lanquet5-web.out"))
        self.proc = procs.start([script, "--listen", "127.0.0.1:%d" % self.port,
                                 "127.0.0.1", str(server_port)],
                                stdout=self.out, stderr=subprocess.STDOUT)
        wait_for("websockify serving the page", self._serves)

    def _serves(self):
        if self.proc.poll() is not None:
            raise AssertionError("lanquet5-web ended with status %d" % self.proc.returncode)
        try:
            with urllib.request.urlopen(self.url, timeout=2) as r:
                return r.status == 200
        except OSError:
            return False


class Navigateur:
    """Headless Chromium with the DevTools protocol on a pipe: commands on its
    descriptor 3, answers and events on 4, each message ended by a NUL."""

    def __init__(self, procs, workdir):
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # Lifted above 4, so that moving them to 3 and 4 never closes one.
        to_browser_r = self._lift(to_browser_r)
        from_browser_w = self._lift(from_browser_w)
        profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile,
                 "--remote-debugging-pipe", "about:blank"]
        cmd = 'exec 3<&%d 4>&%d %d<&- %d>&-; exec chromium "$@"' % (
            to_browser_r, from_browser_w, to_browser_r, from_browser_w)
        self.log = procs.log_file(os.path.join(workdir, "chromium.log"))
        # Chromium leaves its singleton folder behind when it is stopped by a
        # signal: keep it inside the test's own folder.
        env = dict(os.environ, TMPDIR=workdir)
        self.proc = procs.start(["bash", "-c", cmd, "chromium", *flags], env=env, group=True,
                                pass_fds=(to_browser_r, from_browser_w),
                                stdout=self.log, stderr=subprocess.STDOUT)
        os.close(to_browser_r)
        os.close(from_browser_w)
        procs.fds += [self._to_browser, self._from_browser]
        self._next = 0
        self._buffer = b""
        self.session = None

    @staticmethod
    def _lift(fd):
        high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(fd)
        return high

    def call(self, method, params=None, session=True, seconds=30.0):
        self._next += 1
        msg = {"id": self._next, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(msg).encode() + b"\0")
        end = deadline(seconds)
        while True:
            for reply in self._messages(end, method):
                if reply.get("id") == self._next:
                    if "error" in reply:
                        raise AssertionError("%s: %s" % (method, reply["error"]))
                    return reply.get("result", {})

    def _messages(self, end, what):
        while b"\0" not in self._buffer:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no answer from the browser to " + what)
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if ready:
                chunk = os.read(self._from_browser, 65536)
                if not chunk:
                    raise AssertionError("the browser closed its pipe (see chromium.log)")
                self._buffer += chunk
        *whole, self._buffer = self._buffer.split(b"\0")
        return [json.loads(m) for m in whole]

    def open(self, url):
        self.session = self.open_tabs(url, 1)[0]

    def open_tabs(self, url, count):
        """Opens count tabs on url at once and waits until each has loaded;
        their sessions, in order. The last one is the current session."""
        sessions = []
        for _ in range(count):
            target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
            attached = self.call("Target.attachToTarget",
                                 {"targetId": target["targetId"], "flatten": True}, session=False)
            self.session = attached["sessionId"]
            self.call("Page.navigate", {"url": url})
            sessions.append(self.session)
        # about:blank is "complete" too: wait for this page's own script.
        loaded = "location.href === %s && document.readyState === 'complete' && !!window.Lanquet5" % json.dumps(url)
        for session in sessions:
            self.session = session
            wait_for("the page loaded", lambda: self.eval(loaded))
        return sessions

    def eval(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": True})
        if "exceptionDetails" in r:
            raise AssertionError("in the page: %s" % r["exceptionDetails"].get("exception", r["exceptionDetails"]))
        return r["result"].get("value")

    def viewport(self, width, height):
        """The window's inner size as a screen of that many pixels would give it."""
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def screenshot(self, path):
        """The page as the screen shows it, saved as a PNG."""
        shot = self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return path

    def click(self, selector):
        """A click of the mouse on the middle of an element: a gesture of the
        user's, which a call to click() from a script is not (the browser
        grants the full screen only on one)."""
        where = ("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                 " return [r.left + r.width / 2, r.top + r.height / 2, innerWidth, innerHeight]; })()"
                 % json.dumps(selector))
        # Where it stays: going in or out of the full screen, the window
        # takes its new size a moment later, and the element moves with it.
        seen = [None]

        def settled():
            now, before = self.eval(where), seen[0]
            seen[0] = now
            return now == before and now

        box = wait_for("%s where it stays" % selector, settled)
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                   "button": "left", "clickCount": 1})

    def key(self, name, code):
        """A key pressed and released, as the keyboard sends it."""
        for kind in ("rawKeyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", {"type": kind, "key": name, "code": name,
                                                 "windowsVirtualKeyCode": code})

    # What the page shows, as one snapshot. flux: whether packets come as
    # often as they did ("vivant"), have stopped ("muet"), or none are
    # awaited (null); age: the age of the last packet, in words. voies: each
    # channel of the chart's table by its CSV name, with whether it is
    # drawn, its last value, and its least and greatest values on the chart.
    SHOWN = """(() => {
      const t = (id) => document.getElementById(id).textContent;
      const voies = {};
      for (const tr of document.querySelectorAll('#voies tr')) {
        voies[tr.dataset.voie] = { affichee: tr.querySelector('input').checked, valeur: tr.cells[1].textContent,
                                   min: tr.cells[2].textContent, max: tr.cells[3].textContent };
      }
      return { etat: document.getElementById('etat').dataset.etat, etatTexte: t('etat'),
               relais: document.getElementById('etat').dataset.relais || null,
               flux: document.getElementById('etat').dataset.flux || null,
               age: document.getElementById('age') ? t('age') : null,
               paquets: Number(t('paquets')), debit: Number(t('debit')), tick: t('tick'),
               ecart: t('ecart'), illisibles: Number(t('illisibles')), voies: voies,
               octets: Array.from(document.getElementById('octets').children, c => c.textContent).join('').toLowerCase(),
               occupe: document.getElementById('occupe').hidden ? null : t('occupe'),
               reconnecter: !document.getElementById('reconnecter').hidden };
    })()"""

    def shown(self):
        return self.eval(self.SHOWN)
