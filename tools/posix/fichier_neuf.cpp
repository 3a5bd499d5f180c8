/*
 * Creates output files that must not exist yet and, once asked, removes the one being written if
 * SIGINT, SIGTERM or SIGHUP ends the process; garde_le_fichier cancels that removal without
 * touching the handlers.
 */
#include "fichier_neuf.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What the handler removes: copied here, since it may not allocate.
char a_retirer[4096];
volatile sig_atomic_t a_garder = 1;

void interrompu(int sig) {
    // The default action is restored and the signal raised again, so the process still ends by it.
    if (!a_garder) ::unlink(a_retirer);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

FILE* cree_fichier_neuf(const std::string& chemin) {
    // O_EXCL refuses a path that exists rather than overwrite it.
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        const int e = errno;
        ::close(fd);
        ::unlink(chemin.c_str());
        errno = e;
    }
    return f;
}

// A write beyond the file-size limit then fails with EFBIG instead of ending the process.
void ecritures_sans_signal() { ::signal(SIGXFSZ, SIG_IGN); }

void retire_a_l_interruption(const std::string& chemin) {
    if (chemin.size() >= sizeof a_retirer) return;
    std::memcpy(a_retirer, chemin.c_str(), chemin.size() + 1);
    a_garder = 0;
    struct sigaction sa {};
    sa.sa_handler = interrompu;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction avant {};
        // A signal ignored by whoever started us stays ignored.
        if (::sigaction(sig, nullptr, &avant) == 0 && avant.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

void garde_le_fichier() { a_garder = 1; }
