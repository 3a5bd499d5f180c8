/*
 * Resolves host and port with getaddrinfo, then tries each address with a non-blocking connect
 * whose end is awaited in poll alongside the stop descriptor. The first address that connects is
 * returned; once all have failed, the errno of the last failure gives the reason.
 */
#include "connexion.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int connecte_tcp(const std::string& hote, const std::string& port, int timeout_ms, int arret, std::string& raison,
                 bool& hote_inconnu) {
    raison.clear();
    hote_inconnu = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: on a machine with loopback alone it can drop localhost.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* liste = nullptr;
    // AI_NUMERICSERV: a service name instead of digits fails here and counts as an unknown host.
    const int g = getaddrinfo(hote.c_str(), port.c_str(), &hints, &liste);
    if (g != 0) {
        hote_inconnu = true;
        // EAI_SYSTEM puts the cause in errno rather than in gai_strerror's text.
        raison = g == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(g);
        return -1;
    }
    int err = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* a = liste; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int r = connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            // poll ignores a negative descriptor, so with arret at -1 only the socket or the
            // timeout ends the wait.
            pollfd f[2] = {{fd, POLLOUT, 0}, {arret, POLLIN, 0}};
            do r = poll(f, 2, timeout_ms);
            while (r < 0 && errno == EINTR);
            // Stopped: raison stays empty, as cleared above.
            if (f[1].revents) {
                close(fd);
                freeaddrinfo(liste);
                return -1;
            }
            if (r == 0) {
                errno = ETIMEDOUT;
                r = -1;
            } else if (r > 0) {
                int soerr = 0;
                socklen_t len = sizeof soerr;
                // Writability only says the attempt ended; SO_ERROR tells whether it succeeded.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
                errno = soerr;
                r = soerr == 0 ? 0 : -1;
            }
        }
        if (r != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(liste);
    if (fd < 0) raison = std::strerror(err);
    return fd;
}
