#include "platform/serial_line.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/posix/terminal.h"
#include "platform/threads.h"

namespace {

thread_local int last_error = 0;

int fail(int e) {
    last_error = e;
    return e;
}

// How long one character takes on the line as last set up, start and stop bits
// included: 1145.8 us at 9600 baud, 8 data bits, no parity, 2 stop bits.
long byte_ns = 1145833;

std::atomic<uint32_t> injected_errors{0};

// The driver's counters are totals; the query reports what happened since the
// previous one. Only one port is open at a time.
struct {
    int fd = -1;
    serial_icounter_struct seen{};
} counters;

// The open line, for the signal path that must let go of it before the
// process ends.
std::atomic<int> open_line{-1};

// A process of ours that holds a copy of the open line, so that however this
// one ends the line is let go: a handler runs for the signals of a crash, but
// none can for SIGKILL or the kernel's out-of-memory killer, and a line that
// another process keeps open (a pseudo-terminal bridge) would keep its
// exclusive flag, refusing all but root. It learns of our end when its
// socket to us closes, clears the flag through its copy and ends too.
int guard = -1;

// The guard's life, in the child of a fork() of a process that may have
// threads: only calls that are safe there.
[[noreturn]] void guard_run(int sock) {
    // Away from the terminal and its keys: the server lets go itself when it
    // ends in order, and the guard must outlive it when it does not.
    ::setsid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM})
        ::signal(sig, SIG_IGN);
    // Nothing else of ours held open: not a client, the listening port, or
    // the output a test or a service manager waits to see closed.
    if (sock > 0) ::close_range(0, static_cast<unsigned>(sock) - 1, 0);
    ::close_range(static_cast<unsigned>(sock) + 1, ~0U, 0);
    int held = -1;
    for (;;) {
        char what;
        iovec io{&what, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Each message replaces what it held: a new line, or none.
        if (held >= 0) ::close(held);
        held = -1;
        const cmsghdr* c = CMSG_FIRSTHDR(&m);
        if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&held, CMSG_DATA(c), sizeof held);
    }
    if (held >= 0) ::ioctl(held, TIOCNXCL);
    ::_exit(0);
}

// Started with the first line opened, which detection does before the
// server's threads start. Without it (no fork possible) a line is still
// let go on every other way out.
// Once: later lines are opened by a thread among others, where a fork is
// best avoided.
bool guard_tried = false;

void guard_start() {
    if (guard_tried) return;
    guard_tried = true;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) guard_run(sv[1]);
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        return;
    }
    guard = sv[0];
}

// Hands the guard the line to hold, or with -1 tells it to let go of it.
void guard_hold(int fd) {
    if (guard < 0) return;
    char what = fd >= 0 ? 'h' : 'r';
    iovec io{&what, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // A guard gone is no reason to fail the line: it is only a safety net.
    while (::sendmsg(guard, &m, MSG_NOSIGNAL) < 0 && errno == EINTR) {}
}

// The operator's own terminal is no serial line: set to raw mode it would be
// left so, and the operator could no longer answer. That is the process's
// controlling terminal (whatever path names it, /dev/tty included) and the
// terminal the console or a standard descriptor writes to.
bool is_operator_terminal(int fd) {
    if (::tcgetsid(fd) == ::getsid(0)) return true;
    struct stat line;
    if (::fstat(fd, &line) != 0) return false;
    if (line.st_rdev == makedev(5, 0)) return true;  // /dev/tty
    const int others[] = {terminal_console_fd(), STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    for (int o : others) {
        struct stat s;
        if (o >= 0 && ::isatty(o) && ::fstat(o, &s) == 0 && s.st_rdev == line.st_rdev) return true;
    }
    return false;
}

long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

speed_t speed_of(uint32_t baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return B9600;
    }
}

uint32_t baud_of(speed_t s) {
    switch (s) {
        case B1200: return 1200;
        case B2400: return 2400;
        case B4800: return 4800;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        default: return 9600;
    }
}

// Waits for the descriptor to be ready, the stop event or the deadline.
// 1 ready, 0 deadline or stop, -1 error.
int wait_ready(int h, short events, long deadline, const StopEvent* stop, short* revents) {
    for (;;) {
        long left = deadline - now_ms();
        if (left < 0) left = 0;
        pollfd p[2] = {{h, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
        int r = ::poll(p, 2, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0 || p[1].revents) return 0;
        *revents = p[0].revents;
        return 1;
    }
}

// Sleeps while all but the last of `count` more characters cross the line: the
// wait for the last is left to poll, which takes it the moment it lands, as
// this sleep does not watch the line. Ends early at the deadline or on stop.
void pause_for_line(uint32_t count, long deadline, const StopEvent* stop) {
    if (count < 2) return;
    long ns = static_cast<long>(count - 1) * byte_ns;
    const long left_ns = (deadline - now_ms()) * 1000000L;
    if (left_ns <= 0) return;
    if (ns > left_ns) ns = left_ns;
    timespec ts{ns / 1000000000L, ns % 1000000000L};
    pollfd p{stop ? stop->fd() : -1, POLLIN, 0};
    while (::ppoll(&p, 1, &ts, nullptr) < 0 && errno == EINTR) {}
}

}  // namespace

const char* port_default_device(int n) { return n == 1 ? "/dev/ttyS0" : "/dev/ttyS1"; }

int port_open(const char* path) {
    // Non-blocking open so that a modem line without carrier cannot hold us in
    // open(); O_NOCTTY so the line never becomes our controlling terminal.
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail(errno);
        return INVALID_PORT;
    }
    if (!::isatty(fd) || is_operator_terminal(fd)) {
        fail(ENOTTY);
        ::close(fd);
        return INVALID_PORT;
    }
    // Exclusive use: TIOCEXCL turns away later opens (except for root), the lock
    // turns away any other holder that takes it, root or not.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fail(errno);
        ::close(fd);
        return INVALID_PORT;
    }
    open_line.store(fd);
    guard_start();
    guard_hold(fd);
    ::ioctl(fd, TIOCEXCL);
    // A line starts empty: a pty or adapter kept open by someone else can
    // still hold what the device sent to an earlier holder.
    ::tcflush(fd, TCIOFLUSH);
    counters.fd = fd;
    std::memset(&counters.seen, 0, sizeof counters.seen);
    ::ioctl(fd, TIOCGICOUNT, &counters.seen);
    return fd;
}

PortOpenFailure port_open_failure(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP: return PortOpenFailure::Missing;
        // A serial port's node with no UART behind it, a USB adapter gone.
        case ENXIO:
        case ENODEV:
        case EIO: return PortOpenFailure::NoDevice;
        // Exclusive use taken by another (TIOCEXCL), or its lock.
        case EBUSY:
        case EWOULDBLOCK: return PortOpenFailure::Busy;
        // The file's mode, or a device policy of the service's.
        case EACCES:
        case EPERM: return PortOpenFailure::Denied;
        case ENOTTY: return PortOpenFailure::NotALine;
        default: return PortOpenFailure::Other;
    }
}

void port_close(int h) {
    if (h < 0) return;
    if (counters.fd == h) counters.fd = -1;
    open_line.compare_exchange_strong(h, -1);
    ::ioctl(h, TIOCNXCL);
    // The guard's copy shares the lock: let go of it now for both, so that
    // the line can be opened again at once, before the guard has closed it.
    ::flock(h, LOCK_UN);
    guard_hold(-1);
    ::close(h);
}

void port_release_for_exit() {
    const int fd = open_line.load();
    if (fd >= 0) ::ioctl(fd, TIOCNXCL);
}

bool port_line_gone(int error) { return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE; }

bool port_get_settings(int h, SerialSettings& s) {
    termios t;
    if (::tcgetattr(h, &t) != 0) {
        fail(errno);
        std::memset(&s, 0, sizeof s);
        return false;
    }
    s.BaudRate = baud_of(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
        case CS5: s.ByteSize = 5; break;
        case CS6: s.ByteSize = 6; break;
        case CS7: s.ByteSize = 7; break;
        default: s.ByteSize = 8; break;
    }
    s.Parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 1 : 2) : 0;
    s.StopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return true;
}

bool port_set_settings(int h, const SerialSettings& s) {
    termios t;
    if (::tcgetattr(h, &t) != 0) {
        fail(errno);
        return false;
    }
    // Raw binary: no echo, no line editing, no carriage-return translation, no
    // signal characters, and no XON/XOFF, which a fresh Linux tty has on: the
    // device's bytes are data, every one of them, and 0x11 or 0x13 among them
    // must neither be swallowed nor stop our writes. Hardware flow control
    // stays as the device had it.
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    switch (s.ByteSize) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    if (s.Parity == 1) t.c_cflag |= PARENB | PARODD;
    if (s.Parity == 2) t.c_cflag |= PARENB;
    if (s.StopBits == 2) t.c_cflag |= CSTOPB;
    // Reads return what is there; their waiting is bounded by poll().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed_of(s.BaudRate));
    cfsetospeed(&t, speed_of(s.BaudRate));
    if (::tcsetattr(h, TCSANOW, &t) != 0) {
        fail(errno);
        return false;
    }
    const long bits =
        1 + (s.ByteSize >= 5 && s.ByteSize <= 8 ? s.ByteSize : 8) + (s.Parity ? 1 : 0) + (s.StopBits == 2 ? 2 : 1);
    byte_ns = bits * 1000000000L / static_cast<long>(s.BaudRate ? s.BaudRate : 9600);
    // A driver that batches what it receives (a USB adapter's latency timer,
    // 16 ms on some by default) can hand the byte right after a reply over
    // long after the reply: low latency, where the driver offers it, makes
    // its batches a millisecond. A pseudo-terminal has no such setting.
    serial_struct ss{};
    if (::ioctl(h, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(h, TIOCSSERIAL, &ss);
    }
    return true;
}

bool port_write(int h, const void* buf, uint32_t n, uint32_t* written) {
    const char* p = static_cast<const char*>(buf);
    uint32_t done = 0;
    const long deadline = now_ms() + 1000;
    while (done < n) {
        ssize_t w = ::write(h, p + done, n - done);
        if (w > 0) {
            done += static_cast<uint32_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            short rev = 0;
            const int r = wait_ready(h, POLLOUT, deadline, nullptr, &rev);
            if (r == 1 && !(rev & (POLLERR | POLLHUP))) continue;
            fail(r == 1 ? EIO : ETIMEDOUT);
        } else {
            fail(w < 0 ? errno : EIO);
        }
        *written = done;
        return false;
    }
    *written = done;
    return true;
}

bool port_status(int h, uint32_t* errors, uint32_t* waiting) {
    int n = 0;
    if (::ioctl(h, FIONREAD, &n) != 0) {
        fail(errno);
        *errors = 0;
        *waiting = 0;
        return false;
    }
    *waiting = n > 0 ? static_cast<uint32_t>(n) : 0;
    *errors = 0;
    serial_icounter_struct now{};
    // ENOTTY (a pseudo-terminal) means no error is known, not a failed query.
    if (::ioctl(h, TIOCGICOUNT, &now) == 0 && counters.fd == h) {
        if (now.frame != counters.seen.frame) *errors |= LINE_ERROR_FRAME;
        if (now.overrun != counters.seen.overrun || now.buf_overrun != counters.seen.buf_overrun)
            *errors |= LINE_ERROR_OVERRUN;
        if (now.parity != counters.seen.parity) *errors |= LINE_ERROR_PARITY;
        if (now.brk != counters.seen.brk) *errors |= LINE_ERROR_BREAK;
        counters.seen = now;
    }
    *errors |= injected_errors.exchange(0);
    return true;
}

bool port_read(int h, void* buf, uint32_t n, uint32_t* got) {
    *got = 0;
    if (n == 0) return true;
    for (;;) {
        ssize_t r = ::read(h, buf, n);
        if (r >= 0) {
            *got = static_cast<uint32_t>(r);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        fail(errno);
        return false;
    }
}

bool port_read_bounded(int h, void* buf, uint32_t n, uint32_t* got, unsigned bound_ms, const StopEvent* stop) {
    char* p = static_cast<char*>(buf);
    *got = 0;
    const long deadline = now_ms() + bound_ms;
    while (*got < n) {
        short rev = 0;
        int r = wait_ready(h, POLLIN, deadline, stop, &rev);
        if (r == 0) return true;
        if (r < 0) {
            fail(errno);
            return false;
        }
        ssize_t k = ::read(h, p + *got, n - *got);
        if (k > 0) {
            *got += static_cast<uint32_t>(k);
            // The rest comes a character at a time: rather than wake for each,
            // sleep until the line can have carried nearly all of it.
            if (*got < n) pause_for_line(n - *got, deadline, stop);
            continue;
        }
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file on a tty: the line hung up (the device is gone, or a
        // pseudo-terminal's other side closed). It will not come back on this
        // descriptor, so the caller is told at once.
        fail(k < 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool port_wait_input(int h, uint32_t chars, uint32_t* waiting, const StopEvent* stop) {
    *waiting = 0;
    int n = 0;
    if (::ioctl(h, FIONREAD, &n) != 0) {
        fail(errno);
        return false;
    }
    if (n == 0 && chars > 0) {
        // Finer than poll's milliseconds: two characters are 2.3 ms at 9600 baud.
        const long ns = static_cast<long>(chars) * byte_ns;
        timespec ts{ns / 1000000000L, ns % 1000000000L};
        pollfd p[2] = {{h, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
        int r;
        while ((r = ::ppoll(p, 2, &ts, nullptr)) < 0 && errno == EINTR) {}
        if (r < 0 || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            fail(r < 0 ? errno : EIO);
            return false;
        }
        if (::ioctl(h, FIONREAD, &n) != 0) {
            fail(errno);
            return false;
        }
    }
    *waiting = n > 0 ? static_cast<uint32_t>(n) : 0;
    return true;
}

bool port_discard_input(int h, unsigned quiet_ms, uint32_t* discarded, const StopEvent* stop) {
    *discarded = 0;
    // A device that never stops sending still gives the line back.
    const long deadline = now_ms() + 8L * quiet_ms;
    for (;;) {
        int n = 0;
        if (::ioctl(h, FIONREAD, &n) != 0) {
            fail(errno);
            return false;
        }
        if (n > 0) {
            ::tcflush(h, TCIFLUSH);
            *discarded += static_cast<uint32_t>(n);
        }
        if (quiet_ms == 0) return true;
        const long until = now_ms() + static_cast<long>(quiet_ms);
        short rev = 0;
        const int r = wait_ready(h, POLLIN, until < deadline ? until : deadline, stop, &rev);
        if (r == 0) return true;
        if (r < 0 || (rev & (POLLERR | POLLHUP))) {
            fail(r < 0 ? errno : EIO);
            return false;
        }
        if (now_ms() >= deadline) return true;
    }
}

int port_last_error() { return last_error; }

void port_test_inject_line_errors(uint32_t errors) { injected_errors.store(errors); }

void port_test_without_guard() { guard_tried = true; }
