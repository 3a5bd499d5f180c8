// The fan-out under a class's use, end to end: a whole class calling at once,
// departed clients while nothing is sent, output nobody reads, a stop with no
// descriptor to spare, and the console's job-control keys.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/clients.h"
#include "banc/lecteur.h"
#include "banc/processus.h"
#include "protocole/occupe.h"
#include "protocole/paquet.h"
#include "tests/support/cas.h"
#include "tests/support/reseau_prive.h"

namespace {

// Where the test may make a network of its own, it does; where it may not,
// the case cannot be shown. As root (CI) that is a failure.
#define RESEAU_PRIVE()                                             \
    do {                                                           \
        std::string pourquoi;                                      \
        if (!reseau_prive(pourquoi)) {                             \
            if (::geteuid() == 0) FAIL() << pourquoi;              \
            GTEST_SKIP() << "no network of its own: " << pourquoi; \
        }                                                          \
    } while (0)

// One reader of the stream on a thread of its own: the largest gap the server
// left between two of its packets, by the server's own ticks, so that the
// test's own stalls do not count.
class Ecoute {
public:
    explicit Ecoute(unsigned short port) {
        lecteur_.ajoute(connecte(port));
        lecteur_.demarre([this](const LecteurTrames::Trame& t) {
            const Paquet p = decode_paquet(t.octets);
            std::lock_guard<std::mutex> g(m_);
            if (paquets_ > 0) ecart_max_ = std::max(ecart_max_, static_cast<int32_t>(p.tick - dernier_));
            dernier_ = p.tick;
            ++paquets_;
        });
    }
    uint64_t paquets() const {
        std::lock_guard<std::mutex> g(m_);
        return paquets_;
    }
    int32_t ecart_max_ms() const {
        std::lock_guard<std::mutex> g(m_);
        return ecart_max_;
    }
    bool attend(uint64_t n, double timeout_s = 10) const {
        const uint64_t depart = paquets();
        return ::attend([&] { return paquets() >= depart + n; }, timeout_s);
    }

private:
    mutable std::mutex m_;
    uint64_t paquets_ = 0;
    uint32_t dernier_ = 0;
    int32_t ecart_max_ = 0;
    LecteurTrames lecteur_;
};

// Forty callers at once: every one answered, twenty admitted and twenty turned
// away with the busy text, and the kernel drops none of their calls (a short
// listening queue would, and those callers would only try again a second or
// more later).
TEST(Classe, QuaranteAppelsDUnCoupTousRepondus) {
    RESEAU_PRIVE();
    Banc banc;
    ASSERT_TRUE(banc.demarre({"20"}));
    ASSERT_TRUE(banc.pret());
    const int64_t debordes_avant = compteur_reseau("TcpExt", "ListenOverflows");
    const sockaddr_in adresse = boucle_locale(banc.port);
    std::vector<int> appels;
    for (int i = 0; i < 40; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(c, 0);
        ::connect(c, reinterpret_cast<const sockaddr*>(&adresse), sizeof adresse);
        appels.push_back(c);
    }
    int admis = 0, occupes = 0;
    for (int c : appels) {
        pollfd p{c, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(delai(10) * 1000)), 1);
        char premier = 1;
        ASSERT_EQ(::recv(c, &premier, 1, 0), 1);
        (ouvre_un_paquet(static_cast<unsigned char>(premier)) ? admis : occupes) += 1;
    }
    EXPECT_EQ(admis, 20);
    EXPECT_EQ(occupes, 20);
    EXPECT_EQ(compteur_reseau("TcpExt", "ListenOverflows"), debordes_avant);
    for (int c : appels) ::close(c);
    EXPECT_EQ(banc.arrete(), 0);
}

// While the interface is silent no packet goes out, so no failed send can
// find a client gone: clients that leave free their places all the same, and
// one that only stopped sending (a half-close) keeps its place. The network
// is the test's own, so that a closed connection's far end lingers two seconds
// rather than the system's sixty before the keep-alive probe finds it gone.
TEST(Classe, LesPartisLibereLeurPlaceSansPaquet) {
    RESEAU_PRIVE();
    ASSERT_TRUE(regle_reseau("ipv4/tcp_fin_timeout", "2"));
    Banc banc;
    ASSERT_TRUE(banc.demarre({"10"}, {"--silent-after", "0"}));
    ASSERT_TRUE(banc.pret());
    const int reste = connecte(banc.port);
    ASSERT_GE(reste, 0);
    ASSERT_TRUE(banc.attend_statut(1));
    ASSERT_EQ(::shutdown(reste, SHUT_WR), 0);
    for (int i = 0; i < 19; ++i) {
        const int c = connecte(banc.port);
        ASSERT_GE(c, 0);
        ASSERT_TRUE(banc.attend_statut(i + 2)) << banc.statut();
        if (i % 2)
            ferme_brutalement(c);
        else
            ::close(c);
    }
    EXPECT_TRUE(banc.attend_statut(1, 60)) << banc.statut();
    const int nouveau = connecte(banc.port);
    ASSERT_GE(nouveau, 0);
    EXPECT_TRUE(banc.attend_statut(2)) << banc.statut();
    char c;
    EXPECT_TRUE(::recv(reste, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) << "the half-closed client was dropped";
    ::close(nouveau);
    ::close(reste);
    EXPECT_EQ(banc.arrete(), 0);
}

// In verbose mode the measurement thread writes every cycle; output that
// nobody takes must cost the clients nothing. Two seconds between two packets
// would show a wait for room; a cycle here takes some tens of milliseconds.
struct CasSortie {
    const char* nom;
    bool ctrl_s;
    bool stdout_bouche;
    int premier_descripteur;
};

class SortieBloquee : public ::testing::TestWithParam<CasSortie> {};

TEST_P(SortieBloquee, LesClientsNAttendentPas) {
    const CasSortie& c = GetParam();
    Banc banc;
    banc.options.stdout_bouche = c.stdout_bouche;
    banc.options.premier_descripteur = c.premier_descripteur;
    ASSERT_TRUE(banc.demarre({"10", "1"}));
    ASSERT_TRUE(banc.pret());
    Ecoute ecoute(banc.port);
    ASSERT_TRUE(ecoute.attend(5));
    if (c.ctrl_s) banc.serveur.tape("\x13");
    // Long enough for every buffer on the way to fill, several times over.
    ASSERT_TRUE(ecoute.attend(150, 30));
    EXPECT_LT(ecoute.ecart_max_ms(), 1000);
    if (c.ctrl_s) banc.serveur.tape("\x11");
    std::printf("[ chiffres ] %s: %d ms au plus entre deux paquets\n", c.nom, ecoute.ecart_max_ms());
    // The final prompt may be in the pipe nobody reads: Enter typed ahead.
    banc.serveur.tape("fin\n\n");
    EXPECT_EQ(banc.serveur.attend_fin(), 0) << banc.serveur.ecran().dump();
}

INSTANTIATE_TEST_SUITE_P(Cas, SortieBloquee,
                         ::testing::Values(CasSortie{"ctrl_s", true, false, 0},
                                           CasSortie{"sortie_jamais_lue", false, true, 0},
                                           CasSortie{"console_au_dela_de_64", true, false, 70}),
                         NomDuCas());

// With no descriptor to spare, callers wait in the queue; the stop still
// ends the server, "fin" or a signal alike.
struct CasArret {
    const char* nom;
    bool signal;
};

class SansDescripteur : public ::testing::TestWithParam<CasArret> {};

TEST_P(SansDescripteur, LArretArrete) {
    Banc banc;
    banc.options.max_descripteurs = 20;
    ASSERT_TRUE(banc.demarre({"20"}));
    ASSERT_TRUE(banc.pret());
    std::vector<int> appels;
    const sockaddr_in adresse = boucle_locale(banc.port);
    for (int i = 0; i < 25; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(c, 0);
        ::connect(c, reinterpret_cast<const sockaddr*>(&adresse), sizeof adresse);
        appels.push_back(c);
    }
    ASSERT_TRUE(attend([&] { return descripteurs_ouverts(banc.serveur.pid()) >= 20; }))
        << descripteurs_ouverts(banc.serveur.pid()) << " descriptors";
    if (GetParam().signal)
        banc.serveur.signal(SIGTERM);
    else
        banc.serveur.tape("fin\n");
    EXPECT_TRUE(banc.serveur.attend_sortie("c'est fini, valider")) << banc.serveur.sortie();
    banc.serveur.tape("\n");
    EXPECT_EQ(banc.serveur.attend_fin(), 0);
    for (int c : appels) ::close(c);
}

INSTANTIATE_TEST_SUITE_P(Cas, SansDescripteur, ::testing::Values(CasArret{"sigterm", true}, CasArret{"fin", false}),
                         NomDuCas());

// Ctrl-Z on the console must not freeze every client's stream.
TEST(Console, CtrlZNeSuspendPasLeServeur) {
    Banc banc;
    ASSERT_TRUE(banc.demarre({"20"}));
    ASSERT_TRUE(banc.pret());
    Ecoute ecoute(banc.port);
    ASSERT_TRUE(ecoute.attend(3));
    banc.serveur.tape("\x1a");
    EXPECT_TRUE(ecoute.attend(20)) << "no packets after Ctrl-Z";
    EXPECT_EQ(banc.arrete(), 0);
}

}  // namespace
