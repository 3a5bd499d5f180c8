#include "platform/operator_input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/ligne.h"
#include "platform/posix/terminal.h"
#include "platform/serial_line.h"

namespace {

std::atomic<int> serving{0};
volatile sig_atomic_t stop_flag = 0;
int stop_pipe[2] = {-1, -1};

// Input is read through our own buffer with read(): a stdio stream could not be
// waited on together with the stop signals.
char inbuf[4096];
size_t in_start = 0, in_end = 0;
bool at_end = false;

// Signals whose default is to end the process, and which stand for no
// operator: a fault of the server's own, abort(), a quit key, a resource limit,
// a stray signal of a profiler or of a driver. They still end it, but only
// after the line is free for the server started next (a line kept by
// another holder, a pseudo-terminal bridge, would refuse it otherwise).
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL, SIGABRT, SIGQUIT,   SIGTRAP,  SIGSYS,
                                 SIGXCPU, SIGXFSZ, SIGPROF, SIGIO,  SIGPWR,  SIGSTKFLT, SIGVTALRM};
// Whoever handled them before (a sanitizer reports the fault, then ends the
// process its way).
struct sigaction before_us[NSIG];

// Raised by the instruction that faulted: ignoring one does not stop it.
bool is_fault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT || sig == SIGTRAP ||
           sig == SIGSYS;
}

// What must not outlive an abrupt end: only calls safe in a signal handler.
void let_go_before_the_end() {
    // Another program must be able to take the line once we are gone.
    port_release_for_exit();
    int h = terminal_console_fd();
    if (h >= 0) terminal_give_back_from_signal(h, "\x1b[0m", 4);
}

extern "C" void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    let_go_before_the_end();
    const struct sigaction& b = before_us[sig];
    if ((b.sa_flags & SA_SIGINFO) && b.sa_sigaction != nullptr) {
        b.sa_sigaction(sig, info, context);
    } else if (b.sa_handler != SIG_DFL && b.sa_handler != SIG_IGN && b.sa_handler != nullptr) {
        b.sa_handler(sig);
    }
    // Ended as the signal would have ended it: a fault raised anew at once
    // (the handler runs with the signal unblocked), a core where it dumps one.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

extern "C" void on_stop_signal(int sig) {
    if (!serving.load()) {
        let_go_before_the_end();
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    int saved = errno;
    stop_flag = 1;
    ssize_t r = ::write(stop_pipe[1], "s", 1);
    (void)r;
    errno = saved;
}

// Fills the input buffer; false on end of input or a stop signal.
bool fill(InputResult* why) {
    for (;;) {
        if (stop_flag) {
            *why = InputResult::Stop;
            return false;
        }
        if (at_end) {
            *why = InputResult::EndOfInput;
            return false;
        }
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        int r = ::poll(p, stop_pipe[0] >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            at_end = true;
            continue;
        }
        if (p[0].revents == 0) continue;
        ssize_t n = ::read(STDIN_FILENO, inbuf, sizeof inbuf);
        if (n > 0) {
            in_start = 0;
            in_end = static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 is the end of the input; EIO is a terminal that went away.
        at_end = true;
    }
}

}  // namespace

void signals_install() {
    if (stop_pipe[0] < 0 && ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe[0] = stop_pipe[1] = -1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    // The job-control keys must not suspend what others depend on (Ctrl-Z
    // would freeze every client's stream until fg), nor must a start in the
    // background of a shell stop it at its first read or write of the terminal.
    ::signal(SIGTSTP, SIG_IGN);
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    // A write to a peer or a pipe that went away is an error to handle, from
    // the very first one, never the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Signals a program uses for its own ends (a reload, a timer, a user's
    // request): the server has none, and a wrong kill must not stop a class.
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGUSR2, SIG_IGN);
    ::signal(SIGALRM, SIG_IGN);
    struct sigaction fatal;
    std::memset(&fatal, 0, sizeof fatal);
    fatal.sa_sigaction = on_fatal_signal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    for (int sig : fatal_signals) {
        ::sigaction(sig, &fatal, &before_us[sig]);
        // One our starter ignores (a shell's background job ignores SIGQUIT)
        // stays ignored: it was never going to end the server. A fault is
        // raised again however it is ignored, so those are always handled.
        if (before_us[sig].sa_handler == SIG_IGN && !is_fault(sig)) ::sigaction(sig, &before_us[sig], nullptr);
    }
}

void signals_serving() { serving.store(1); }

void stop_rearm() {
    char drain[64];
    while (stop_pipe[0] >= 0 && ::read(stop_pipe[0], drain, sizeof drain) > 0) {}
    stop_flag = 0;
}

bool input_at_end() { return at_end; }

namespace {
// The next byte the operator typed, or false with why there is none.
bool next_byte(char& c, InputResult& why) {
    if (in_start == in_end && !fill(&why)) return false;
    c = inbuf[in_start++];
    return true;
}
}  // namespace

InputResult read_operator_line(char* buf, int cap, int* len) { return gather_line(buf, cap, len, next_byte); }

InputResult wait_for_enter() { return skip_to_line_end(next_byte); }

void wait_for_stop() {
    while (!stop_flag) {
        pollfd p{stop_pipe[0], POLLIN, 0};
        if (stop_pipe[0] < 0) {
            ::pause();
            continue;
        }
        ::poll(&p, 1, -1);
    }
}
