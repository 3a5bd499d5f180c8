// The measurement cycle end to end: the request on the line, the packet every
// client receives, the client whose send fails, and odd replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/clients.h"
#include "banc/processus.h"
#include "banc/reponses.h"
#include "protocole/paquet.h"
#include "protocole/releves_simules.h"
#include "tests/support/cas.h"

namespace {

std::vector<Paquet> lit_paquets(int fd, int n) {
    std::vector<Paquet> v;
    for (int i = 0; i < n; ++i) {
        Paquet p;
        if (!lit_paquet(fd, p)) break;
        v.push_back(p);
    }
    return v;
}

// The bytes as the reception band shows them: a dot for each one not printable.
std::string pointille(const uint8_t* b, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (b[i] >= 0x20 && b[i] < 0x7F) ? static_cast<char>(b[i]) : '.';
    return s;
}

bool rien_a_lire(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// With a pause, and with none (the read then waits for the reply itself).
class Paquets : public ::testing::TestWithParam<int> {};

TEST_P(Paquets, ChaquePaquetPorteLaReponseDeSonCycle) {
    const uint32_t pause = static_cast<uint32_t>(GetParam());
    Banc banc;
    ASSERT_TRUE(banc.demarre({std::to_string(pause)}));
    ASSERT_TRUE(banc.pret());
    int c = connecte(banc.port);
    std::vector<Paquet> p = lit_paquets(c, 20);
    ASSERT_EQ(p.size(), 20u);
    long k0 = IndexReponses(banc.sim.replies()).k(p[0].releve.data(), releve_len);
    ASSERT_GE(k0, 0);
    for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].zero, 0);
        EXPECT_EQ(p[i].releve, releve_simule(static_cast<uint32_t>(k0 + static_cast<long>(i)))) << i;
        if (i > 0) {
            // A cycle is at least the pause, and nowhere near a second here.
            const uint32_t ecart = p[i].tick - p[i - 1].tick;
            EXPECT_GE(ecart, pause);
            EXPECT_LT(ecart, pause + static_cast<uint32_t>(delai(1) * 1000));
        }
    }
    EXPECT_EQ(banc.arrete(), 0);
    ::close(c);
}

INSTANTIATE_TEST_SUITE_P(Pause, Paquets, ::testing::Values(50, 0));

TEST(Cycle, SansClientLInterfaceEstInterrogeeQuandMeme) {
    Banc banc;
    ASSERT_TRUE(banc.demarre({"20"}));
    ASSERT_TRUE(banc.pret());
    ASSERT_TRUE(attend([&] { return banc.sim.replies().size() >= 5; })) << banc.sim.replies().size();
    // On the line: the probe, the follow-up, then nothing but requests.
    const std::string recu = banc.sim.received();
    const std::string requete(reinterpret_cast<const char*>(tavix_requete), sizeof tavix_requete);
    ASSERT_EQ(recu.compare(0, 14, "XERR\rXSTOPS 0\r"), 0);
    for (size_t at = 14; at + requete.size() <= recu.size(); at += requete.size())
        EXPECT_EQ(recu.compare(at, requete.size(), requete), 0) << "at " << at;
    EXPECT_EQ(banc.arrete(), 0);
}

// Three clients, the second gone: the second dropped and its connection
// closed, the first and the third served every cycle, that of the failure too.
TEST(Cycle, UnEnvoiQuiEchoueRetireLeClient) {
    Banc banc;
    ASSERT_TRUE(banc.demarre({"30"}));
    ASSERT_TRUE(banc.pret());
    int c[3];
    Paquet premiers[3];
    for (int i = 0; i < 3; ++i) {
        c[i] = connecte(banc.port);
        ASSERT_TRUE(lit_paquet(c[i], premiers[i]));
    }
    ASSERT_TRUE(banc.attend_statut(3));
    const int avant = descripteurs_ouverts(banc.serveur.pid());
    ferme_brutalement(c[1]);
    ASSERT_TRUE(banc.attend_statut(2)) << banc.statut();
    EXPECT_TRUE(attend([&] { return descripteurs_ouverts(banc.serveur.pid()) == avant - 1; }))
        << descripteurs_ouverts(banc.serveur.pid()) << " descriptors, " << avant << " before";
    EXPECT_TRUE(banc.serveur.attend_ecran([](const TerminalModel& e) {
        return e.row(18).find("++++++++++-> erreur en emission numero ") != std::string::npos;
    })) << banc.serveur.ecran().dump();

    // Neither the first client nor the one after the failed send misses a reply.
    std::vector<Paquet> recus[3];
    for (int i : {0, 2}) {
        recus[i] = {premiers[i]};
        for (const Paquet& p : lit_paquets(c[i], 59)) recus[i].push_back(p);
    }
    // The simulator logs a reply just after sending it: the last may lag.
    std::vector<Simulateur::Reply> reponses;
    ASSERT_TRUE(attend([&] {
        reponses = banc.sim.replies();
        return IndexReponses(reponses).k(recus[2].back().releve.data(), releve_len) >= 0;
    }));
    const IndexReponses index(reponses);
    auto indices = [&](int i) {
        std::vector<long> v;
        for (const Paquet& p : recus[i]) v.push_back(index.k(p.releve.data(), releve_len));
        return v;
    };
    const std::vector<long> premier = indices(0), troisieme = indices(2);
    // Every packet since each client's first: the failure is among them.
    ASSERT_EQ(premier.size(), 60u);
    ASSERT_EQ(troisieme.size(), 60u);
    for (size_t i = 1; i < 60; ++i) {
        EXPECT_EQ(premier[i], premier[i - 1] + 1) << i;
        EXPECT_EQ(troisieme[i], troisieme[i - 1] + 1) << i;
    }
    EXPECT_EQ(banc.arrete(), 0);
    for (int i : {0, 2}) ::close(c[i]);
}

TEST(Cycle, ModeBavardTraceChaqueEnvoi) {
    Banc banc;
    ASSERT_TRUE(banc.demarre({"50", "1"}));
    ASSERT_TRUE(banc.pret());
    int a = connecte(banc.port), b = connecte(banc.port);
    ASSERT_TRUE(banc.attend_statut(2));
    EXPECT_TRUE(banc.serveur.attend_sortie(" 2 taches, tache0  bytes_emis:18   2 taches, tache1  bytes_emis:18  "))
        << banc.serveur.sortie().substr(0, 3000);
    // The reception echo of the first reply, one readable character a byte.
    const std::string echo = pointille(releve_simule(0).data(), 13);
    EXPECT_TRUE(banc.serveur.attend_ecran([&](const TerminalModel& e) { return e.text(1, 14, 13) == echo; }))
        << banc.serveur.ecran().dump();
    EXPECT_EQ(banc.arrete(), 0);
    ::close(a);
    ::close(b);
}

// The verbose trace goes to standard output; a pipe there that nobody reads
// must not stop the stream, nor the shutdown.
TEST(Cycle, UneSortieQuePersonneNeLitNArretePasLeFlux) {
    Banc banc;
    banc.options.stdout_bouche = true;
    ASSERT_TRUE(banc.demarre({"0", "1"}, {"--reply-delay", "1"}));
    ASSERT_TRUE(banc.pret());
    int c = connecte(banc.port);
    // About 40 bytes of trace a cycle: well past what the pipe holds.
    for (int i = 0; i < 5000; ++i) {
        Paquet p;
        ASSERT_TRUE(lit_paquet(c, p, 20)) << "packet " << i;
    }
    banc.serveur.signal(SIGTERM);
    EXPECT_TRUE(attend_fermeture(c, 20));
    banc.serveur.tape("\n");
    EXPECT_EQ(banc.serveur.attend_fin(20), 0);
    ::close(c);
}

TEST(Cycle, UneReponseCourteNeDonneAucunPaquet) {
    Banc banc;
    ASSERT_TRUE(banc.demarre({"50"}, {"--reply-len", "10"}));
    // The first reply is the k = 0 one: its echo is the first text of the
    // reception band.
    const std::string echo = pointille(releve_simule(0).data(), 10);
    ASSERT_TRUE(banc.serveur.attend_ecran([&](const TerminalModel& e) {
        return e.text(0, 14, 12) == " " + echo + " ";
    })) << banc.serveur.ecran().dump();
    int c = connecte(banc.port);
    ASSERT_TRUE(banc.attend_statut(1));
    const size_t n = banc.sim.replies().size();
    ASSERT_TRUE(attend([&] { return banc.sim.replies().size() >= n + 3; }));
    EXPECT_TRUE(rien_a_lire(c));
    EXPECT_EQ(banc.arrete(), 0);
    ::close(c);
}

// Each packet is its own cycle's reply or there is none: a packet carries
// only the 13 bytes the interface sent in answer to that cycle's request, and
// nothing else came with them. The disturbed replies are those to requests
// k = 4, 9, 14 and 19 (every fifth); the interface falls silent after k = 22.
struct CasAlignement {
    const char* nom;
    std::vector<std::string> sim;
    enum { toutes, sans_les_perturbees, perturbees_absentes, exactes, aucune } attendu;
};

constexpr uint32_t nb_reponses = 23;

bool perturbee(int k) { return (k + 1) % 5 == 0; }

class Alignement : public ::testing::TestWithParam<CasAlignement> {};

TEST_P(Alignement, ChaquePaquetEstLaReponseDeSonCycleOuRien) {
    const CasAlignement& cas = GetParam();
    std::vector<std::string> sim = cas.sim;
    sim.insert(sim.end(), {"--silent-after", std::to_string(nb_reponses), "--hold"});
    Banc banc;
    ASSERT_TRUE(banc.demarre({"10"}, sim));
    ASSERT_TRUE(banc.pret());
    int c = connecte(banc.port);
    ASSERT_TRUE(banc.attend_statut(1));
    ::kill(banc.sim.pid(), SIGUSR1);

    // The last reply's cycle is over once a further request has gone out.
    const std::string requete(reinterpret_cast<const char*>(tavix_requete), requete_len);
    ASSERT_TRUE(attend([&] { return banc.sim.replies().size() >= nb_reponses; }, 60));
    const size_t demandes = occurrences(banc.sim.received(), requete);
    ASSERT_TRUE(attend([&] { return occurrences(banc.sim.received(), requete) > demandes; }, 20));
    std::vector<Paquet> p;
    for (char o; ::recv(c, &o, 1, MSG_DONTWAIT | MSG_PEEK) > 0;) {
        p.emplace_back();
        ASSERT_TRUE(lit_paquet(c, p.back()));
    }

    // The tick is read as the request leaves; the interface has it whole a
    // line time later. A reply put in a later cycle is at least the 500 ms
    // read bound away from that cycle's request: the margins either side are
    // wide, so that a stalled simulator cannot fail a right packet.
    timespec boot, mono;
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t ecart_ms = (boot.tv_sec - mono.tv_sec) * 1000 + (boot.tv_nsec - mono.tv_nsec) / 1000000;
    std::map<uint32_t, uint64_t> demande_ns;
    for (const Simulateur::Reply& r : banc.sim.replies()) demande_ns[r.k] = r.request_ns;
    std::vector<int> ks;
    for (size_t i = 0; i < p.size(); ++i) {
        const int k = indice_simule(p[i].releve.data());
        ASSERT_GE(k, 0) << "packet " << i << " is no reply the interface sent";
        ASSERT_LT(k, static_cast<int>(nb_reponses));
        if (!ks.empty()) {
            ASSERT_GT(k, ks.back()) << "packet " << i;
        }
        ks.push_back(k);
        const uint32_t arrivee_ms =
            static_cast<uint32_t>(static_cast<int64_t>(demande_ns.at(static_cast<uint32_t>(k)) / 1000000) + ecart_ms);
        const int32_t d = static_cast<int32_t>(arrivee_ms - p[i].tick);
        EXPECT_TRUE(d >= -100 && d <= 450) << "packet " << i << " carries reply " << k << ", whose request came " << d
                                           << " ms after the packet's tick";
    }
    const auto recu = [&](int k) { return std::find(ks.begin(), ks.end(), k) != ks.end(); };
    for (int k = 0; k < static_cast<int>(nb_reponses); ++k) {
        switch (cas.attendu) {
            case CasAlignement::toutes: EXPECT_TRUE(recu(k)) << "reply " << k; break;
            case CasAlignement::sans_les_perturbees:
                // The cycle after a disturbed one keeps its own reply.
                EXPECT_EQ(recu(k), !perturbee(k)) << "reply " << k;
                break;
            case CasAlignement::perturbees_absentes:
                if (perturbee(k)) {
                    EXPECT_FALSE(recu(k)) << "reply " << k;
                }
                break;
            case CasAlignement::exactes: break;
            case CasAlignement::aucune: EXPECT_FALSE(recu(k)) << "reply " << k; break;
        }
    }
    // The stream never lags behind the interface: its last reply comes out.
    if (cas.attendu != CasAlignement::aucune) {
        EXPECT_TRUE(recu(nb_reponses - 1));
    }
    EXPECT_EQ(banc.arrete(), 0);
    ::close(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cas, Alignement,
    // The line at its pace; but for the first case, through a UART's receive
    // FIFO of 8 as a real line is: the bytes just after a reply are handed
    // over with its last ones, as a driver hands them over, where one at a
    // time they would come at the mercy of a loaded machine's scheduler.
    ::testing::Values(
        CasAlignement{"normale", {"--pace"}, CasAlignement::toutes},
        CasAlignement{"reponse_en_retard",
                      {"--pace", "--fifo", "8", "--late-every", "5", "--late-ms", "600"},
                      CasAlignement::sans_les_perturbees},
        CasAlignement{"reponse_tres_en_retard",
                      {"--pace", "--fifo", "8", "--late-every", "5", "--late-ms", "1500"},
                      CasAlignement::perturbees_absentes},
        CasAlignement{"fin_de_reponse_en_retard",
                      {"--pace", "--fifo", "8", "--late-every", "5", "--late-ms", "1200", "--late-part", "6"},
                      CasAlignement::perturbees_absentes},
        CasAlignement{"bruit_avant_la_reponse",
                      {"--pace", "--fifo", "8", "--noise-before", "5"},
                      CasAlignement::sans_les_perturbees},
        CasAlignement{"bruit_apres_la_reponse",
                      {"--pace", "--fifo", "8", "--noise-after", "5"},
                      CasAlignement::sans_les_perturbees},
        CasAlignement{"octet_parasite", {"--stray-after", "6"}, CasAlignement::exactes},
        CasAlignement{"reponse_de_14_octets", {"--pace", "--fifo", "8", "--reply-len", "14"}, CasAlignement::aucune}),
    NomDuCas());

TEST(Cycle, LeCompteurDeTempsRepasseAZeroTelQuel) {
    timespec ts;
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    const uint64_t maintenant = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    // The wrap comes a few seconds after start.
    const uint32_t decalage =
        static_cast<uint32_t>(0x100000000ull - (maintenant + static_cast<uint64_t>(delai(4) * 1000)) % 0x100000000ull);
    Banc banc;
    ASSERT_TRUE(banc.demarre({"20"}, {}, {{"LANQUET5_TICK_OFFSET", std::to_string(decalage)}}));
    ASSERT_TRUE(banc.pret());
    int c = connecte(banc.port);
    Paquet avant, apres;
    ASSERT_TRUE(lit_paquet(c, avant));
    bool repasse = false;
    for (int i = 0; i < 2000 && !repasse; ++i) {
        ASSERT_TRUE(lit_paquet(c, apres));
        repasse = apres.tick < avant.tick;
        if (!repasse) avant = apres;
    }
    ASSERT_TRUE(repasse);
    EXPECT_GT(avant.tick, 0xFFFF0000u);
    EXPECT_LT(apres.tick, 0x10000u);
    EXPECT_EQ(banc.arrete(), 0);
    ::close(c);
}

TEST(Cycle, UnClientQuiNeLitPlusEstRetireLesAutresContinuent) {
    Banc banc;
    ASSERT_TRUE(banc.demarre({"0"}));
    ASSERT_TRUE(banc.pret());
    int bloque = connecte_une_fois(banc.port, 2048);
    ASSERT_GE(bloque, 0);
    int lecteurs[2] = {connecte(banc.port), connecte(banc.port)};
    ASSERT_TRUE(banc.attend_statut(3));
    // The readers keep reading while the stalled one fills its buffers.
    bool retire = false;
    for (int i = 0; i < 20000 && !retire; ++i) {
        for (int fd : lecteurs) {
            Paquet p;
            ASSERT_TRUE(lit_paquet(fd, p, 20)) << "a reader lost the stream";
        }
        retire = banc.statut().rfind("appels en cours 2 ", 0) == 0;
    }
    EXPECT_TRUE(retire) << banc.statut();
    for (int fd : lecteurs) EXPECT_EQ(lit_paquets(fd, 5).size(), 5u);
    EXPECT_TRUE(attend_fermeture(bloque, 20));
    EXPECT_EQ(banc.arrete(), 0);
    for (int fd : {bloque, lecteurs[0], lecteurs[1]}) ::close(fd);
}

TEST(Cycle, ALArretChaqueClientVoitSaConnexionFermee) {
    Banc banc;
    ASSERT_TRUE(banc.demarre());
    ASSERT_TRUE(banc.pret());
    int c[3];
    for (int& fd : c) {
        fd = connecte(banc.port);
        Paquet p;
        ASSERT_TRUE(lit_paquet(fd, p));
    }
    banc.serveur.tape("fin\n");
    for (int fd : c) EXPECT_TRUE(attend_fermeture(fd));
    ASSERT_TRUE(banc.serveur.attend_sortie("c'est fini, valider"));
    banc.serveur.tape("\n");
    EXPECT_EQ(banc.serveur.attend_fin(), 0);
    for (int fd : c) ::close(fd);
}

}  // namespace
