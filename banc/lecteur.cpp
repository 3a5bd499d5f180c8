/*
 * Reads many test connections through one epoll set and hands each completed fixed-length record
 * to a callback, with the kernel's receipt time when asked. ajoute stores a socket at an index of
 * conns_ and gives epoll that index as the event's data, so tour maps each event straight back to
 * its Connexion. tour drains every ready socket with non-blocking reads until EAGAIN; lit repeats
 * tour in the caller's thread, and demarre repeats it on fil_ until the destructor sets arret_.
 * With horodate, the kernel's stamps are in CLOCK_REALTIME and decalage_ shifts them onto
 * CLOCK_MONOTONIC, the clock of t_lu.
 */
#include "banc/lecteur.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Events taken per epoll_wait; the registration is level-triggered, so sockets beyond these are
// reported again on the next tour.
constexpr int max_evenements = 32;

int64_t ns_de(clockid_t horloge) {
    timespec t;
    clock_gettime(horloge, &t);
    // Widened first so that seconds times 10^9 is computed in 64 bits.
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// CLOCK_REALTIME, on which the kernel stamps receipts, minus CLOCK_MONOTONIC,
// from the tightest of a few brackets.
int64_t decalage_horloges() {
    int64_t meilleur_ecart = INT64_MAX, meilleur = 0;
    for (int i = 0; i < 50; ++i) {
        // A monotonic reading bracketed by two realtime readings; the middle of the bracket
        // estimates the realtime clock at m. With r1 = 1000, r2 = 1040 and m = 300 the offset is
        // 1020 − 300 = 720; of 50 tries, the narrowest bracket is kept, as the least disturbed.
        const int64_t r1 = ns_de(CLOCK_REALTIME), m = monotone_ns(), r2 = ns_de(CLOCK_REALTIME);
        if (r2 - r1 < meilleur_ecart) {
            meilleur_ecart = r2 - r1;
            meilleur = r1 + (r2 - r1) / 2 - m;
        }
    }
    return meilleur;
}

}  // namespace

int64_t monotone_ns() { return ns_de(CLOCK_MONOTONIC); }

// The offset is sampled once here; recale samples it again.
LecteurTrames::LecteurTrames(size_t longueur, bool horodate) : longueur_(longueur), horodate_(horodate) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (horodate_) decalage_ = decalage_horloges();
}

LecteurTrames::~LecteurTrames() {
    // The thread checks arret_ between tours that wait at most 20 ms, so join returns after about
    // one wait and its reads.
    arret_.store(true);
    if (fil_.joinable()) fil_.join();
    // Every descriptor given to ajoute is closed here, also those whose connection ended, which
    // tour only removes from epoll.
    for (const Connexion& c : conns_) ::close(c.fd);
    ::close(ep_);
}

int LecteurTrames::ajoute(int fd) {
    if (horodate_) {
        // Asks the kernel to attach each segment's receipt time to recvmsg as an SCM_TIMESTAMPNS
        // control message.
        int oui = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &oui, sizeof oui);
    }
    // The lock lets a reading thread look connections up while another thread adds one.
    std::lock_guard<std::mutex> g(m_);
    conns_.push_back(Connexion{fd, Decoupeur(longueur_)});
    const int client = static_cast<int>(conns_.size()) - 1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Epoll returns this index with each event; it stays valid since connections are only
    // appended.
    ev.data.u32 = static_cast<uint32_t>(client);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    return client;
}

int LecteurTrames::fd(int client) const {
    std::lock_guard<std::mutex> g(m_);
    return conns_[static_cast<size_t>(client)].fd;
}

LecteurTrames::Connexion& LecteurTrames::connexion(int client) {
    std::lock_guard<std::mutex> g(m_);
    // The reference is used after the lock is released; appending to a deque leaves the existing
    // elements in place.
    return conns_[static_cast<size_t>(client)];
}

bool LecteurTrames::tour(int attente_ms, const SurTrame& sur_trame, const SurFin& sur_fin) {
    epoll_event evs[max_evenements];
    const int n = ::epoll_wait(ep_, evs, max_evenements, attente_ms);
    // An interrupted wait counts as a tour with every connection open; any other failure reports
    // as an end.
    if (n < 0) return errno == EINTR;
    bool toutes_ouvertes = true;
    unsigned char bloc[65536];
    // Room for one control message holding a timespec.
    char ctl[CMSG_SPACE(sizeof(timespec))];
    for (int e = 0; e < n; ++e) {
        const int client = static_cast<int>(evs[e].data.u32);
        Connexion& c = connexion(client);
        for (;;) {
            int64_t t_noyau = 0;
            ssize_t k;
            if (horodate_) {
                // The read lands in the decoupeur's own buffer and asks for no more than the
                // record still lacks, so one read never spans two records.
                iovec iov{c.decoupeur.reste(), c.decoupeur.manque()};
                msghdr m{};
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = ctl;
                m.msg_controllen = sizeof ctl;
                k = ::recvmsg(c.fd, &m, MSG_DONTWAIT);
                if (k > 0)
                    for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
                        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
                            timespec ts;
                            std::memcpy(&ts, CMSG_DATA(h), sizeof ts);
                            // The realtime stamp minus decalage_ (realtime minus monotonic) gives
                            // the stamp on the monotonic clock; with no stamp message t_noyau
                            // stays 0.
                            t_noyau = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec - decalage_;
                        }
            } else {
                k = ::recv(c.fd, bloc, sizeof bloc, MSG_DONTWAIT);
            }
            // Taken right after the read returns, before any callback runs.
            const int64_t t_lu = monotone_ns();
            // No more data for now ends draining this socket; level triggering reports it again if
            // data arrives.
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (k <= 0) {
                // 0 bytes is an orderly close, reported with erreur 0; otherwise errno. The socket
                // leaves epoll so it raises no more events, but stays open until the destructor.
                const int erreur = k == 0 ? 0 : errno;
                ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                if (sur_fin) sur_fin(client, erreur);
                toutes_ouvertes = false;
                break;
            }
            // The time from the kernel's receipt to the read's return, in milliseconds.
            if (t_noyau != 0) lecture_.push_back((t_lu - t_noyau) / 1e6);
            const auto sur_decoupe = [&](const unsigned char* trame) {
                sur_trame(Trame{client, trame, t_noyau, t_lu});
            };
            if (horodate_) {
                // The read went straight into the record, and held its rest at most.
                if (c.decoupeur.prend(static_cast<size_t>(k))) sur_decoupe(c.decoupeur.trame());
                // The loop goes on reading until the socket has no data left.
                continue;
            }
            // Without stamps a read takes up to 64 KiB, which may hold several records; the
            // decoupeur cuts it and calls sur_decoupe with each complete one.
            c.decoupeur.ajoute(bloc, static_cast<size_t>(k), sur_decoupe);
        }
    }
    return toutes_ouvertes;
}

bool LecteurTrames::lit(int64_t echeance, const std::function<bool()>& fini, const SurTrame& sur_trame,
                        const SurFin& sur_fin) {
    while (!fini()) {
        // Integer division drops the fraction, so under 1 ms left counts as passed.
        const int64_t reste_ms = (echeance - monotone_ns()) / 1'000'000;
        if (reste_ms <= 0) return false;
        // Each wait is capped at 1 s, so fini() is checked again at least once a second even when
        // nothing arrives.
        if (!tour(static_cast<int>(std::min<int64_t>(reste_ms, 1000)), sur_trame, sur_fin)) return false;
    }
    return true;
}

void LecteurTrames::demarre(SurTrame sur_trame, SurFin sur_fin) {
    // The callbacks are moved into the lambda and live as long as the thread.
    fil_ = std::thread([this, sur_trame = std::move(sur_trame), sur_fin = std::move(sur_fin)] {
        while (!arret_.load()) tour(20, sur_trame, sur_fin);
    });
}

int64_t LecteurTrames::recale() {
    const int64_t avant = decalage_;
    decalage_ = decalage_horloges();
    // For an old offset of 720 and a new one of 735 this gives 15 ns; only stamps read from now on
    // use the new offset.
    return decalage_ - avant;
}
