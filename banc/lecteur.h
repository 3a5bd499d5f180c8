// Reads many connections at once and cuts what comes into records of a
// fixed length (protocole/decoupeur.h), with the time each was received.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "protocole/decoupeur.h"
#include "protocole/paquet.h"

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotone_ns();

class LecteurTrames {
public:
    struct Trame {
        int client;                   // in the order of ajoute, from 0
        const unsigned char* octets;  // the record, valid during the call
        int64_t t_noyau;              // kernel receipt, CLOCK_MONOTONIC; 0 unless stamped
        int64_t t_lu;                 // when the read that completed it returned
    };
    using SurTrame = std::function<void(const Trame&)>;
    // A connection that ended: `erreur` is 0 when the peer closed it.
    using SurFin = std::function<void(int client, int erreur)>;

    // With `horodate`, each read takes at most the rest of one record, so
    // that its kernel receipt stamp is that of the segment completing it.
    explicit LecteurTrames(size_t longueur = paquet_len, bool horodate = false);
    // Ends the thread, if one reads, and closes every connection.
    ~LecteurTrames();
    LecteurTrames(const LecteurTrames&) = delete;
    LecteurTrames& operator=(const LecteurTrames&) = delete;

    // Takes the connection over; its client number. Also while a thread reads.
    int ajoute(int fd);
    int fd(int client) const;

    // Reads in this thread until fini() holds, or the deadline (monotone_ns)
    // passes. False on the deadline, or as soon as a connection ends.
    bool lit(int64_t echeance, const std::function<bool()>& fini, const SurTrame& sur_trame,
             const SurFin& sur_fin = {});
    // Reads on a thread of its own until destroyed; both are called on it.
    void demarre(SurTrame sur_trame, SurFin sur_fin = {});

    // With `horodate`: the offset that brings the kernel's stamps to
    // CLOCK_MONOTONIC sampled again; how far it moved since, in ns.
    int64_t recale();
    // From each kernel stamp to the read that returned it, in ms (read it
    // when no thread reads).
    const std::vector<double>& lecture() const { return lecture_; }

private:
    struct Connexion {
        int fd = -1;
        Decoupeur decoupeur;
    };
    // One wait of at most attente_ms, then every connection that has data
    // read; false if one of them ended.
    bool tour(int attente_ms, const SurTrame& sur_trame, const SurFin& sur_fin);
    Connexion& connexion(int client);

    const size_t longueur_;
    const bool horodate_;
    int ep_ = -1;
    mutable std::mutex m_;
    std::deque<Connexion> conns_;  // a deque: a connection stays put while others are added
    int64_t decalage_ = 0;
    std::vector<double> lecture_;
    std::atomic<bool> arret_{false};
    std::thread fil_;
};
