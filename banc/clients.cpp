/*
 * Loopback TCP clients for the tests. Connections are retried until the server listens, and every
 * read is bounded by a deadline scaled through delai. lit_exact and lit_jusqua_fermeture share one
 * pattern: the deadline is computed once, each poll waits only for the time left, and EINTR is
 * retried, so the whole read stays within the timeout however many chunks arrive. The packet reads
 * build on lit_exact with paquet_len bytes, and client_servi adds the check that the first packet
 * admits the client.
 */
#include "banc/clients.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "banc/attente.h"

namespace {
using horloge = std::chrono::steady_clock;

int reste_ms(horloge::time_point fin) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fin - horloge::now()).count();
    // A deadline already passed gives 0, so poll only checks and returns instead of getting a
    // negative timeout, which would make it block with no limit.
    return ms < 0 ? 0 : static_cast<int>(ms);
}

horloge::time_point echeance(double timeout_s) {
    return horloge::now() +
           std::chrono::duration_cast<horloge::duration>(std::chrono::duration<double>(delai(timeout_s)));
}
}  // namespace

sockaddr_in boucle_locale(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int connecte_une_fois(unsigned short port, int tampon) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect; a failing setsockopt is ignored and leaves the system's size.
    if (tampon > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tampon, sizeof tampon);
    const sockaddr_in a = boucle_locale(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

int connecte(unsigned short port, double timeout_s) {
    int fd = -1;
    // Every attempt stores its result in fd, a failed one -1, so fd is -1 if the deadline passes;
    // attend also tries once more at the deadline itself.
    attend([&] { return (fd = connecte_une_fois(port)) >= 0; }, timeout_s);
    return fd;
}

int client_servi(unsigned short port) {
    int c = connecte(port);
    if (c < 0) return -1;
    Paquet p;
    // A failed read and a first packet that ouvre_un_paquet rejects both close the socket, so the
    // caller owns c only when it is returned.
    if (!lit_paquet(c, p) || !ouvre_un_paquet(p.zero)) {
        ::close(c);
        return -1;
    }
    return c;
}

bool lit_exact(int fd, void* buf, size_t n, double timeout_s) {
    auto fin = echeance(timeout_s);
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        pollfd pf{fd, POLLIN, 0};
        int r = ::poll(&pf, 1, reste_ms(fin));
        if (r < 0 && errno == EINTR) continue;
        // 0 is the time-out and a negative value any other poll error; either way the bytes
        // already in buf are not a whole read.
        if (r <= 0) return false;
        ssize_t k = ::recv(fd, p + got, n - got, 0);
        // 0 is the end of stream before n bytes came.
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

bool lit_jusqua_fermeture(int fd, std::string& out, double timeout_s) {
    auto fin = echeance(timeout_s);
    char buf[4096];
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        int r = ::poll(&pf, 1, reste_ms(fin));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k == 0) return true;
        // A reset also counts as the peer closing; `out` keeps whatever came before it.
        if (k < 0) return errno == ECONNRESET;
        out.append(buf, static_cast<size_t>(k));
    }
}

bool attend_fermeture(int fd, double timeout_s) {
    std::string ignore;
    return lit_jusqua_fermeture(fd, ignore, timeout_s);
}

void ferme_brutalement(int fd) {
    // Lingering on with a zero time makes close drop any unsent data and send a reset instead of a
    // FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

bool lit_paquet(int fd, Paquet& p, double timeout_s) {
    unsigned char b[paquet_len];
    if (!lit_exact(fd, b, sizeof b, timeout_s)) return false;
    p = decode_paquet(b);
    return true;
}
