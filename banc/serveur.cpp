/*
 * Runs the server under test on a pseudo-terminal and watches what it shows. start opens an 80 by
 * 25 pty, launches the program on its slave side with a fixed locale and the caller's environment,
 * with a pipe for stdin or stdout when asked, and starts lecteur_. That thread appends everything
 * read from the master to sortie_ and feeds the screen model ecran_ under m_, notifying cv_. The
 * waits block on cv_ until their predicate holds or the reader has seen the end of the terminal's
 * output, so a server that dies ends a wait early instead of at its deadline. status_ stays
 * negative until a_fini reaps the process and records its status.
 */
#include "banc/serveur.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "banc/attente.h"
#include "banc/processus.h"

const char* chemin_serveur() { return LANQUET5_BIN; }
const char* chemin_simulateur() { return TAVIX_SIM_BIN; }

int ecoute(unsigned short& port, bool toutes_adresses) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(toutes_adresses ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding port 0 lets the kernel choose one; getsockname reads the number back into a.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0) ::close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

unsigned short port_libre() {
    unsigned short port = 0;
    const int s = ecoute(port);
    // The socket is closed so the port is free for the server to bind.
    if (s >= 0) ::close(s);
    return port;
}

Serveur::~Serveur() {
    // Only a server still running and not yet reaped is killed, then reaped.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    // The reader ends once the server's side of the terminal has closed.
    if (lecteur_.joinable()) lecteur_.join();
    // Closed only after the join, since the reader reads from it until then.
    if (master_ >= 0) ::close(master_);
    ferme_entree();
    if (sortie_bouchee_ >= 0) ::close(sortie_bouchee_);
}

bool Serveur::start(const Options& o) {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return false;
    const std::string slave = ::ptsname(master_);
    winsize ws{};
    ws.ws_col = 80;
    // 80 columns by 25 rows, the size in which Banc reads rows 22 and 23.
    ws.ws_row = 25;
    ::ioctl(master_, TIOCSWINSZ, &ws);

    Lancement l;
    l.argv = {o.programme.empty() ? std::string(chemin_serveur()) : o.programme};
    l.argv.insert(l.argv.end(), o.args.begin(), o.args.end());
    // LC_ALL and LC_CTYPE would override LANG, so they go and LANG=C.UTF-8 decides; the caller's
    // env comes after and can still change LANG.
    l.sans_env = {"LC_ALL", "LC_CTYPE"};
    l.env = {{"LANG", "C.UTF-8"}};
    l.env.insert(l.env.end(), o.env.begin(), o.env.end());
    l.terminal = slave;
    l.controle = o.controlling_tty;
    l.max_descripteurs = o.max_descripteurs;
    l.premier_descripteur = o.premier_descripteur;

    int tube[2] = {-1, -1};
    if (o.stdin_pipe) {
        if (::pipe2(tube, O_CLOEXEC) != 0) return false;
        // A server that has already left must fail the write, not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        l.entree = tube[0];
    } else if (o.stdin_null) {
        l.entree = Lancement::nul;
    }

    int bouche[2] = {-1, -1};
    if (o.stdout_bouche) {
        if (::pipe2(bouche, O_CLOEXEC) != 0) return false;
        // The server's stdout goes to the pipe instead of the terminal; its read end stays open in
        // sortie_bouchee_ until destruction.
        l.sortie = bouche[1];
    }

    pid_ = lance(l);
    if (pid_ < 0) {
        // None of the four has been handed over yet, so every one that was opened is closed.
        for (int fd : {tube[0], tube[1], bouche[0], bouche[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    // The parent drops its copy of the read end, so the server sees end of file once entree_ is
    // closed.
    if (o.stdin_pipe) {
        ::close(tube[0]);
        entree_ = tube[1];
    }
    if (o.stdout_bouche) {
        ::close(bouche[1]);
        sortie_bouchee_ = bouche[0];
    }
    // Started last, once the pid is known and master_ is open.
    lecteur_ = std::thread([this] { lit(); });
    return true;
}

bool Serveur::ecrit_entree(const std::string& bytes) {
    size_t done = 0;
    while (entree_ >= 0 && done < bytes.size()) {
        ssize_t w = ::write(entree_, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    // False once the input is closed, also when there was nothing to write.
    return entree_ >= 0;
}

void Serveur::ferme_entree() {
    if (entree_ >= 0) ::close(entree_);
    entree_ = -1;
}

void Serveur::lit() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> g(m_);
        // End of file or an error on the master, as when every slave descriptor has closed, ends
        // the reader; waiters are woken so they can see fin_lecture_.
        if (n <= 0) {
            fin_lecture_ = true;
            cv_.notify_all();
            return;
        }
        std::string chunk(buf, static_cast<size_t>(n));
        sortie_ += chunk;
        // Both are updated under m_, so ecran() and sortie() always see the same output.
        ecran_.feed(chunk);
        cv_.notify_all();
    }
}

void Serveur::tape(const std::string& keys) {
    size_t done = 0;
    while (done < keys.size()) {
        // Bytes written to the master reach the server as typed input on its terminal.
        ssize_t w = ::write(master_, keys.data() + done, keys.size() - done);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            // Any other failure drops the rest of the keys without notice.
            return;
        }
        done += static_cast<size_t>(w);
    }
}

void Serveur::signal(int sig) {
    // Nothing is sent after the reap, since the pid may by then name another process.
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

bool Serveur::attend_pred(const std::function<bool()>& pred, double timeout_s) {
    std::unique_lock<std::mutex> g(m_);
    // wait_for returns the predicate's value, false on the deadline; the final pred() turns an
    // output that ended without the wanted state into false. pred runs with m_ held.
    return cv_.wait_for(g, std::chrono::duration<double>(delai(timeout_s)), [&] { return pred() || fin_lecture_; }) &&
           pred();
}

bool Serveur::attend_sortie(const std::string& text, double timeout_s) {
    return attend_pred([&] { return sortie_.find(text) != std::string::npos; }, timeout_s);
}

TerminalModel Serveur::ecran() const {
    std::lock_guard<std::mutex> g(m_);
    // A copy taken under the lock, so the caller can read it while the reader goes on.
    return ecran_;
}

std::string Serveur::sortie() const {
    std::lock_guard<std::mutex> g(m_);
    return sortie_;
}

bool Serveur::attend_fin_de_sortie(double timeout_s) {
    return attend_pred([&] { return fin_lecture_; }, timeout_s);
}

// Once a_fini has reaped the process, status_ is no longer negative and no further waitpid is
// made.
bool Serveur::en_vie() { return status_ < 0 && !a_fini(pid_, status_); }

int Serveur::attend_fin(double timeout_s) {
    // attend tests its predicate once more at the deadline; only a server still alive after that
    // has its screen and threads printed, and status_ is then still -1.
    if (!attend([&] { return !en_vie(); }, timeout_s) && en_vie())
        std::fprintf(stderr, "the server (pid %d) has not ended; its screen:\n%s\nits threads:\n%s", pid_,
                     ecran().dump().c_str(), etat_des_fils(pid_).c_str());
    return status_;
}
