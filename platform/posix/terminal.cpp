#include "platform/posix/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <atomic>

namespace {

// Unicode code points of the bytes 0x80-0xFF in code page 850, the console's
// own, in which the banner is stored.
const uint16_t cp850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // B0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // C8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // D0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // D8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // E0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // E8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // F0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// And of the bytes 0x80-0x9F in Windows-1252, in which every other text is
// stored; from 0xA0 on its characters are Unicode's own. The five bytes it
// leaves undefined show as the replacement character.
const uint16_t cp1252[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,  // 88
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,  // 98
};

uint32_t code_point(unsigned char b, CodePage cp) {
    if (cp == CodePage::Oem850) return cp850[b - 0x80];
    return b < 0xA0 ? cp1252[b - 0x80] : b;
}

std::atomic<int> console_fd{-1};

// Set once the terminal has been given back: from then on every write is
// dropped, whichever thread makes it. A writer counts itself in before it
// looks at the flag, and the signal path sets the flag before it looks at the
// count, so that one of the two always sees the other (both sequentially
// consistent): either the writer drops its bytes, or the signal path waits
// for them to be out before its restore.
std::atomic<bool> given_back{false};
std::atomic<int> writers{0};
// Whether this thread is inside a write: a signal handler that interrupted
// it must not wait for it.
thread_local volatile sig_atomic_t writing = 0;

bool wants_utf8() {
    static const bool utf8 = [] {
        std::setlocale(LC_CTYPE, "");
        const char* cs = nl_langinfo(CODESET);
        return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
    }();
    return utf8;
}

// Whatever stops reading our output (a frozen remote session, a terminal held
// with Ctrl-S, a pipe nobody drains) must not hold up the threads that write
// to it. Every write goes through a descriptor that cannot block. A thread
// that never waits on output drops at once what the output does not take; the
// others wait this long at most for room, and once one has given up, the
// following writes to that output drop their bytes at once until it takes
// bytes again.
constexpr int stalled_output_ms = 2000;
//
// What is known of each output descriptor, under terminal_lock(). What it is
// and where it leads is worked out on its first use, not on every write.
struct Output {
    int fd = -1;  // the descriptor callers write to; -1 for a free entry
    bool tty = false;
    bool adds_return = false;  // a terminal that turns a line feed into CR LF itself
    int route = -1;            // the descriptor its bytes go to
    bool owned = false;        // route was opened here for this output
    bool socket = false;       // sent with MSG_DONTWAIT, as a socket cannot be reopened
    bool stalled = false;      // a wait for room ran out, and nothing went since
    bool cut = false;          // bytes were dropped, maybe in the middle of a sequence
};
// The console, standard output, standard error: a few descriptors at most.
Output outputs[8];

// The same terminal or pipe opened anew, non-blocking: setting O_NONBLOCK on
// the descriptor itself would change it for every process sharing it.
int reopen_nonblocking(int fd) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// The terminal a descriptor leads to: the real device behind /dev/tty too.
dev_t terminal_device(int fd, const struct stat& st) {
    unsigned int dev = 0;
    if (::ioctl(fd, TIOCGDEV, &dev) == 0) return static_cast<dev_t>(dev);
    return st.st_rdev;
}

void work_out(Output& o, int fd) {
    o = Output{};
    o.fd = fd;
    o.route = fd;
    o.tty = ::isatty(fd) == 1;
    termios mode;
    o.adds_return = o.tty && ::tcgetattr(fd, &mode) == 0 && (mode.c_oflag & OPOST) && (mode.c_oflag & ONLCR);
    struct stat a, b;
    if (::fstat(fd, &a) != 0) return;
    const int cfd = console_fd.load();
    if (o.tty && cfd >= 0 && fd != cfd && ::fstat(cfd, &b) == 0 && terminal_device(fd, a) == terminal_device(cfd, b)) {
        // Standard output on the console's own terminal goes through the
        // console's non-blocking descriptor, in order with the window writes.
        o.route = cfd;
    } else if (S_ISSOCK(a.st_mode)) {
        o.socket = true;
    } else if ((o.tty || S_ISFIFO(a.st_mode)) && (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) {
        const int r = reopen_nonblocking(fd);
        if (r >= 0) {
            o.route = r;
            o.owned = true;
        }
    }
}

void forget(Output& o) {
    if (o.owned) ::close(o.route);
    o = Output{};
}

Output& output(int fd) {
    static Output spare;
    Output* free_entry = nullptr;
    for (Output& o : outputs) {
        if (o.fd == fd) return o;
        if (o.fd < 0 && !free_entry) free_entry = &o;
    }
    if (!free_entry) {
        // More outputs than any run has: worked out again on every write.
        forget(spare);
        free_entry = &spare;
    }
    work_out(*free_entry, fd);
    return *free_entry;
}

// Writes as much of t as the output takes, waiting for room only as the
// calling thread may; false once the rest is dropped.
bool put(Output& o, const char* t, size_t n) {
    while (n > 0) {
        const ssize_t w = o.socket ? ::send(o.route, t, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(o.route, t, n);
        if (w > 0) {
            o.stalled = false;
            t += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN && output_may_wait() && !o.stalled) {
            pollfd p{o.route, POLLOUT, 0};
            int r;
            while ((r = ::poll(&p, 1, stalled_output_ms)) < 0 && errno == EINTR) {}
            if (r > 0) continue;
            o.stalled = true;
        }
        o.cut = true;
        return false;
    }
    return true;
}

void write_all(int fd, const char* t, size_t n) {
    writing = 1;
    writers.fetch_add(1);
    if (given_back.load()) {
        writers.fetch_sub(1);
        writing = 0;
        return;
    }
    Output& o = output(fd);
    struct Out {
        ~Out() {
            writers.fetch_sub(1);
            writing = 0;
        }
    } out;
    // CAN ends whatever escape sequence the dropped bytes left open.
    if (n > 0 && o.cut && o.tty) {
        if (!put(o, "\x18", 1)) return;
        o.cut = false;
    }
    put(o, t, n);
}

size_t put_utf8(uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
}

}  // namespace

TCriticalSection& terminal_lock() {
    static constinit TCriticalSection lock{TCriticalSection::rang_plateforme};
    return lock;
}

int terminal_console_fd() { return console_fd.load(); }

void terminal_set_console_fd(int fd) {
    TCriticalSection::Lock g(terminal_lock());
    console_fd.store(fd);
    // Where the standard descriptors lead depends on it; worked out now, so
    // that what they hold is settled once the console is open.
    for (Output& o : outputs) forget(o);
    output(STDOUT_FILENO);
    output(STDERR_FILENO);
}

void terminal_emit_raw(int fd, const char* t, size_t n) { write_all(fd, t, n); }

void terminal_give_back(int fd, const char* t, size_t n) {
    if (given_back.exchange(true)) return;
    // Every other writer holds the lock we hold: none is under way.
    Output& o = output(fd);
    if (o.cut && o.tty && put(o, "\x18", 1)) o.cut = false;
    put(o, t, n);
}

void terminal_give_back_from_signal(int fd, const char* t, size_t n) {
    if (given_back.exchange(true)) return;
    // The writes other threads have under way end first: a thread paused
    // in one (a loaded machine) would otherwise put its colours back after
    // ours. One this very thread was interrupted in never ends before we do,
    // and is not waited for. Bounded all the same: a writer stuck on a
    // stalled terminal must not hold the end for ever.
    const int mine = writing ? 1 : 0;
    for (int i = 0; i < 2000 && writers.load() > mine; ++i) {
        timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
    ssize_t r = ::write(fd, t, n);
    (void)r;
}

void terminal_emit(int fd, const char* t, size_t n, CodePage cp) {
    const Output& o = output(fd);
    if (!o.tty) {
        write_all(fd, t, n);
        return;
    }
    const bool utf8 = wants_utf8();
    // A terminal in its normal output mode turns a line feed into carriage
    // return plus line feed itself; one in raw mode needs the return from us.
    const bool adds_return = o.adds_return;
    // Rendered in pieces through a fixed buffer: a real-time writer must not
    // allocate.
    char buf[1024];
    size_t used = 0;
    for (size_t i = 0; i < n; ++i) {
        if (used > sizeof buf - 4) {
            write_all(fd, buf, used);
            used = 0;
        }
        const unsigned char b = static_cast<unsigned char>(t[i]);
        if (b == '\n') {
            // The console moves to the start of the next row on a line feed,
            // whatever the terminal's output settings are.
            if (!adds_return) buf[used++] = '\r';
            buf[used++] = '\n';
        } else if (b == '\r' || b == '\t' || b == '\b' || b == '\a') {
            buf[used++] = static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7F) {
            buf[used++] = ' ';
        } else if (b >= 0x80 && cp == CodePage::Utf8) {
            // Already the terminal's characters where it is UTF-8; a terminal
            // in another character set has no better rendering of them.
            buf[used++] = static_cast<char>(b);
        } else if (b >= 0x80 && utf8) {
            used += put_utf8(code_point(b, cp), buf + used);
        } else {
            buf[used++] = static_cast<char>(b);
        }
    }
    write_all(fd, buf, used);
}
