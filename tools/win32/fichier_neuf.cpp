#include "fichier_neuf.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

char a_retirer[4096];
std::atomic<bool> a_garder{true};

// The C runtime calls it on a thread of its own for Ctrl-C and Ctrl-Break.
void interrompu(int sig) {
    if (!a_garder.load()) std::remove(a_retirer);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

FILE* cree_fichier_neuf(const std::string& chemin) {
    const int fd =
        _open(chemin.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    FILE* f = _fdopen(fd, "wb");
    if (!f) {
        const int e = errno;
        _close(fd);
        std::remove(chemin.c_str());
        errno = e;
    }
    return f;
}

// Windows has no such signal: a write past a limit fails as any other.
void ecritures_sans_signal() {}

void retire_a_l_interruption(const std::string& chemin) {
    if (chemin.size() >= sizeof a_retirer) return;
    std::memcpy(a_retirer, chemin.c_str(), chemin.size() + 1);
    a_garder.store(false);
    for (int sig : {SIGINT, SIGBREAK, SIGTERM}) std::signal(sig, interrompu);
}

void garde_le_fichier() { a_garder.store(true); }
