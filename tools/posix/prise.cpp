/*
 * Implements Prise over POSIX sockets: connecte opens through connecte_tcp with no stop descriptor
 * and makes the socket blocking again, recoit optionally waits in poll before a single recv, and
 * ferme closes the descriptor.
 */
#include "prise.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connexion.h"

// Linux writes bytes as given and its terminals read UTF-8: nothing to do.
void prepare_sorties() {}

bool Prise::connecte(const std::string& hote, const std::string& port, int timeout_ms, std::string& raison,
                     bool& hote_inconnu) {
    // Any connection already held is closed first, even when the new one then fails.
    ferme();
    const int fd = connecte_tcp(hote, port, timeout_ms, -1, raison, hote_inconnu);
    if (fd < 0) return false;
    const int fl = fcntl(fd, F_GETFL);
    // Blocking, so that recv itself waits when attente_ms is -1.
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    poignee_ = fd;
    return true;
}

Reception Prise::recoit(void* buf, size_t n, int attente_ms, size_t& recu, std::string& erreur) {
    const int fd = static_cast<int>(poignee_);
    recu = 0;
    erreur.clear();
    if (attente_ms >= 0) {
        pollfd p{fd, POLLIN, 0};
        int r;
        do r = poll(&p, 1, attente_ms);
        while (r < 0 && errno == EINTR);
        if (r == 0) return Reception::delai_passe;
        if (r < 0) {
            erreur = std::strerror(errno);
            return Reception::erreur;
        }
    }
    ssize_t k;
    do k = recv(fd, buf, n, 0);
    while (k < 0 && errno == EINTR);
    if (k > 0) {
        recu = static_cast<size_t>(k);
        return Reception::donnees;
    }
    if (k == 0) return Reception::fin;
    // A reset is told apart from other errors, with erreur left empty.
    if (errno == ECONNRESET) return Reception::remise_a_zero;
    erreur = std::strerror(errno);
    return Reception::erreur;
}

void Prise::ferme() {
    if (poignee_ >= 0) close(static_cast<int>(poignee_));
    poignee_ = -1;
}
