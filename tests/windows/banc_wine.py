"""The Windows programs as a teacher runs them, under Wine on this machine:
lanquet5.exe in a console (a tmux pane of 80x25 whose screen is read back
with its colours), its COMn ports pointed at tavix-sim's pseudo-terminals
through the Wine prefix's dosdevices links, and Linux clients on loopback.
One prefix serves the whole run; each test names its own COM ports, so
tests can share it side by side. Builds on the live page's bench
(tests/navigateur/banc_web.py) for the processes, the simulator and the
waits."""

import fcntl
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "navigateur"))
from banc_web import SLOWDOWN, _tcp_entries, deadline, wait_for  # noqa: E402,F401

# CI sets this so that a missing Wine or Windows build fails instead of skipping.
REQUIRED = os.environ.get("LANQUET5_REQUIRE_WINE") == "1"
WINDOWS_DIR = os.environ.get("LANQUET5_WINDOWS_DIR", "")
PREFIX = os.environ.get("LANQUET5_WINE_PREFIX", "")
# To check this bench itself where no Windows build exists yet: the Linux
# programs in place of the Windows ones (the server in the same pane, COMn
# standing for the prefix's comN link).
LINUX_STAND_IN = os.environ.get("LANQUET5_WINDOWS_ESSAI_LINUX", "")


def exe(name):
    """NAME.exe in the Windows build dir, at its top or under tools/."""
    for sub in ("", "tools"):
        path = os.path.join(WINDOWS_DIR, sub, name + ".exe")
        if WINDOWS_DIR and os.path.isfile(path):
            return path
    return None


def missing_tools(programs):
    need = [n for n in ("wine", "wineboot", "wineserver", "tmux") if shutil.which(n) is None]
    if not PREFIX:
        need.append("LANQUET5_WINE_PREFIX")
    for name in programs:
        if exe(name) is None and not LINUX_STAND_IN:
            need.append("%s.exe in LANQUET5_WINDOWS_DIR (%r)" % (name, WINDOWS_DIR))
    return need


def skip_or_fail_if_missing(programs=()):
    need = missing_tools(programs)
    if need:
        print("missing: " + ", ".join(need))
        sys.exit(1 if REQUIRED else 77)


def wine_env(**extra):
    """What a Windows program is given: this prefix, quiet Wine, no display
    (a console program needs none), and a UTF-8 locale so that the console's
    accents reach the terminal as such."""
    env = {"HOME": os.environ.get("HOME", "/root"), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "WINEPREFIX": PREFIX, "WINEDEBUG": "-all", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
           # No installer of Mono or Gecko asked about on a fresh prefix.
           "WINEDLLOVERRIDES": "mscoree,mshtml=", "TERM": "screen"}
    env.update(extra)
    return env


def prepare_prefix():
    """Creates the run's prefix once (about 6 s and 700 MB), under a lock so
    that tests started side by side wait for the first one; a prefix left
    half made by a killed run is made again."""
    os.makedirs(os.path.dirname(PREFIX), exist_ok=True)
    ready = PREFIX + ".pret"
    with open(PREFIX + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(ready):
            shutil.rmtree(PREFIX, ignore_errors=True)
            # Its output to a file, not a pipe: the helpers Wine leaves
            # running would hold a pipe open after it.
            with open(PREFIX + ".log", "wb") as log:
                r = subprocess.run(["wineboot", "-i"], env=wine_env(), stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT, timeout=300)
            # The wineserver it started lingers a few seconds: one that is to
            # stay for the run cannot start until it has gone.
            subprocess.run(["wineserver", "-w"], env=wine_env(), timeout=120)
            if r.returncode != 0:
                with open(PREFIX + ".log", "rb") as log:
                    raise AssertionError("wineboot -i failed (%d): %s" % (r.returncode, log.read().decode(errors="replace")))
            open(ready, "w").close()


def keep_wineserver():
    """One wineserver for the whole run, so that each test does not pay
    for Wine's start-up again; ended by stop_wineserver. One already
    running (a run stopped before its end) serves as well."""
    subprocess.run(["wineserver", "-p"], env=wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_wineserver():
    subprocess.run(["wineserver", "-k"], env=wine_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=wine_env(), timeout=60)


def com_link(n):
    return os.path.join(PREFIX, "dosdevices", "com%d" % n)


def point_com(n, target):
    """Points COMn at a device; a target that does not exist stands for a
    port with nothing behind it."""
    link = com_link(n)
    try:
        os.unlink(link)
    except FileNotFoundError:
        pass
    os.symlink(target, link)


# ---------------------------------------------------------------------------
# The console: what tmux shows, cell by cell with the Windows attribute.

_SGR = re.compile(r"\x1b\[([0-9;:]*)m")
_OTHER_ESC = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|\][^\x07]*\x07|[()][0-9A-B])")


def _ansi_to_nibble(n):
    """ANSI colour order (red bit 1, blue bit 4) to Windows' (blue bit 1, red bit 4)."""
    return ((n & 1) << 2) | (n & 2) | ((n & 4) >> 2) | (n & 8)


class Ecran:
    """A capture-pane -p -e -N snapshot: rows of 80 characters, and for each
    cell its colours as a Windows attribute byte (background high nibble),
    or -1 where the cell is in the terminal's own colours."""

    def __init__(self, capture, title, width=80, height=25):
        self.title = title
        self.rows, self.attrs = [], []
        fg = bg = None
        bold = False
        for line in capture.split("\n")[:height]:
            chars, attrs = [], []
            pos = 0
            while pos < len(line):
                m = _SGR.match(line, pos)
                if m:
                    codes = [int(c) if c else 0 for c in re.split("[;:]", m.group(1))] if m.group(1) else [0]
                    i = 0
                    while i < len(codes):
                        c = codes[i]
                        if c == 0:
                            fg = bg = None
                            bold = False
                        elif c == 1:
                            bold = True
                        elif c == 22:
                            bold = False
                        elif 30 <= c <= 37:
                            fg = _ansi_to_nibble(c - 30)
                        elif 90 <= c <= 97:
                            fg = _ansi_to_nibble(c - 90 + 8)
                        elif c == 39:
                            fg = None
                        elif 40 <= c <= 47:
                            bg = _ansi_to_nibble(c - 40)
                        elif 100 <= c <= 107:
                            bg = _ansi_to_nibble(c - 100 + 8)
                        elif c == 49:
                            bg = None
                        elif c in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
                            v = codes[i + 2]
                            nib = _ansi_to_nibble(v) if v < 16 else None
                            if c == 38:
                                fg = nib
                            else:
                                bg = nib
                            i += 2
                        i += 1
                    pos = m.end()
                    continue
                m = _OTHER_ESC.match(line, pos)
                if m:
                    pos = m.end()
                    continue
                chars.append(line[pos])
                f = fg if fg is not None else (15 if bold else None)
                attrs.append(-1 if f is None and bg is None else ((bg or 0) << 4) | (7 if f is None else f))
                pos += 1
            chars += [" "] * (width - len(chars))
            attrs += [-1] * (width - len(attrs))
            self.rows.append("".join(chars[:width]))
            self.attrs.append(attrs[:width])
        while len(self.rows) < height:
            self.rows.append(" " * width)
            self.attrs.append([-1] * width)

    def row(self, r):
        return self.rows[r]

    def text(self, col, row, n):
        return self.rows[row][col:col + n]

    def attr(self, col, row):
        return self.attrs[row][col]

    def contains(self, what):
        """Whether what is shown, also where it wraps from one row onto the next."""
        return what in "".join(self.rows)

    def dump(self):
        return "title %r\n" % self.title + "\n".join("%2d|%s|" % (i, r) for i, r in enumerate(self.rows))


class _Fini(AssertionError):
    pass


class Console:
    """A Windows console program under Wine in a tmux pane of 80x25 of its
    own (its own tmux server), started by lanceur.py, which tells its end;
    the pane stays once it has ended, so that its last screen can be read."""

    def __init__(self, workdir, argv, env, name):
        self.socket = "lanquet5-%s-%d" % (name, os.getpid())
        conf = os.path.join(workdir, "tmux-%s.conf" % name)
        with open(conf, "w") as f:
            # No status line: the program gets all 25 rows. The screen a
            # program leaves stays after its end (no switch back from an
            # alternate screen): a failure shows what it last showed.
            f.write("set -g status off\nset -g remain-on-exit on\nset -g history-limit 100\n"
                    "set -g alternate-screen off\n"
                    "set -g default-terminal screen\n")
        self.pid_file = os.path.join(workdir, "%s.pid" % name)
        self.status_file = os.path.join(workdir, "%s.status" % name)
        lanceur = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lanceur.py"),
                   self.pid_file, self.status_file]
        assignments = " ".join(shlex.quote("%s=%s" % kv) for kv in env.items())
        command = "exec env -i %s %s" % (assignments, " ".join(shlex.quote(a) for a in lanceur + argv))
        self.tmux_env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.tmux_env.pop("TMUX", None)
        self._tmux("-f", conf, "new-session", "-d", "-x", "80", "-y", "25", command)

    def _tmux(self, *args, check=True):
        r = subprocess.run(["tmux", "-u", "-L", self.socket, *args], env=self.tmux_env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError("tmux %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r.stdout.decode("utf-8", "replace")

    def _display(self, fmt):
        return self._tmux("display-message", "-p", "-t", "0", fmt).rstrip("\n")

    def ecran(self):
        capture = self._tmux("capture-pane", "-p", "-e", "-N", "-t", "0")
        return Ecran(capture, self._display("#{pane_title}"))

    def wait_screen(self, what, check, seconds=60.0):
        """Waits until check(screen) holds; the last screen goes in the
        failure's message."""
        last = [None]

        def look():
            last[0] = self.ecran()
            if check(last[0]):
                return True
            # Its end settles it: no need to wait out the deadline.
            if self.status() is not None:
                raise _Fini("the program ended with status %d, never showing %s\n%s"
                                     % (self.status(), what, last[0].dump()))
            return False

        try:
            wait_for(what, look, seconds=seconds, step=0.2)
        except _Fini:
            raise
        except AssertionError as e:
            raise AssertionError("%s\n%s" % (e, last[0].dump() if last[0] else "")) from None
        return last[0]

    def wait_text(self, text, seconds=60.0):
        return self.wait_screen("%r on the console" % text, lambda e: e.contains(text), seconds)

    def type(self, text):
        self._tmux("send-keys", "-t", "0", "-l", text)

    def enter(self):
        self._tmux("send-keys", "-t", "0", "Enter")

    def ctrl_c(self):
        self._tmux("send-keys", "-t", "0", "C-c")

    def status(self):
        """The program's exit status once it has ended, else None."""
        try:
            with open(self.status_file) as f:
                return int(f.read())
        except FileNotFoundError:
            return None

    def pid(self):
        """The program's process id, once it has started."""
        try:
            with open(self.pid_file) as f:
                return int(f.read())
        except FileNotFoundError:
            return None

    def wait_exit(self, seconds=60.0):
        try:
            wait_for("the program's end", lambda: self.status() is not None, seconds=seconds, step=0.2)
        except AssertionError as e:
            raise AssertionError("%s\n%s" % (e, self.ecran().dump())) from None
        return self.status()

    def close(self):
        """Ends the program if it is still there (by its own id), then the
        pane's tmux server."""
        try:
            wait_for("the program started", lambda: self.pid() is not None, seconds=10)
            if self.status() is None:
                os.kill(self.pid(), signal.SIGKILL)
                wait_for("the program killed", lambda: self.status() is not None, seconds=10)
        except (AssertionError, ProcessLookupError, OSError):
            pass
        self._tmux("kill-server", check=False)


def serveur_windows(workdir, com1, com2, port, *args, extra_env=None, name="serveur", programme=None):
    """lanquet5.exe (or a copy of it, programme) on COMcom1 then COMcom2,
    listening on port; with com1 None, its settings from its lanquet5.ini."""
    env = wine_env()
    if com1 is not None:
        env.update(LANQUET5_COM1="COM%d" % com1, LANQUET5_COM2="COM%d" % com2, LANQUET5_PORT=str(port))
    argv = ["wine", programme or exe("lanquet5"), *args]
    if LINUX_STAND_IN:
        env.update(LANQUET5_COM1=com_link(com1), LANQUET5_COM2=com_link(com2))
        argv = [LINUX_STAND_IN, *args]
    env.update(extra_env or {})
    return Console(workdir, argv, env, name)


def listening(port):
    return bool(_tcp_entries(port, "0A"))


def port_free(port):
    """Whether a new server could listen on port now, as lanquet5 does
    (SO_REUSEADDR, any address)."""
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(1)
        return True
    except OSError:
        return False
    finally:
        s.close()


def nom_machine():
    return socket.gethostname() or "(machine sans nom)"


def acceuil():
    """The identification row, and the line the busy text quotes."""
    return ("TAVIX (LX2 ou Nomade ou LX4) present sur " + nom_machine())[:99]


def texte_occupe():
    return ("Serveur d'Tavix <%s>; Tavix occupé, rappeler ! \rl" % acceuil()).encode("cp1252")


def read_to_end(sock, seconds=30.0):
    """Everything a client gets until the server closes the connection."""
    data = b""
    end = deadline(seconds)
    while True:
        sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            raise AssertionError("the connection still open after %r" % data) from None
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


class Lecteur:
    """A raw client that takes packets one by one: bytes past the ones asked
    for stay for the next call."""

    RECORD = 18

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30 * SLOWDOWN)
        self.reste = b""

    def paquets(self, n, seconds=60.0):
        end = deadline(seconds)
        while len(self.reste) < n * self.RECORD:
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                chunk = None
            if chunk == b"":
                raise AssertionError("the server closed the client after %r" % self.reste)
            self.reste += chunk or b""
            if time.monotonic() > end and len(self.reste) < n * self.RECORD:
                raise AssertionError("the client has %d of %d bytes" % (len(self.reste), n * self.RECORD))
        pris, self.reste = self.reste[:n * self.RECORD], self.reste[n * self.RECORD:]
        return [pris[i:i + self.RECORD] for i in range(0, len(pris), self.RECORD)]

    def jusqu_a_la_fin(self, seconds=30.0):
        """What is left until the server closes the connection."""
        return self.reste + read_to_end(self.sock, seconds)

    def close(self):
        self.sock.close()
