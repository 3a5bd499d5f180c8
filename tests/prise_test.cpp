// The client's connection, on the system's own sockets (tools/posix or
// tools/win32, the same test for both): the outcomes it reports and the
// words it uses, which must be Linux's on every system, since scripts and
// the tests compare the two clients' messages.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "platform/network.h"
#include "tools/prise.h"

namespace {

const SendPolicy politique{16384, 8000, 10, 5, 3};

// A socket bound to a free port of this machine, listening or not.
struct Ecoute {
    int s = INVALID_SOCK;
    unsigned short port = 0;

    explicit Ecoute(bool ecoute) {
        EXPECT_EQ(net_start(), 0);
        std::mt19937 hasard(std::random_device{}());
        for (int essai = 0; essai < 200 && port == 0; ++essai) {
            const auto p = static_cast<unsigned short>(20000 + hasard() % 30000);
            s = sock_stream();
            if (s >= 0 && sock_bind_any(s, p) == 0 && (!ecoute || sock_listen(s, 8) == 0)) {
                port = p;
            } else if (s >= 0) {
                sock_close(s);
                s = INVALID_SOCK;
            }
        }
        EXPECT_NE(port, 0) << "no free port";
    }
    ~Ecoute() {
        if (s >= 0) sock_close(s);
    }
    std::string nom_du_port() const { return std::to_string(port); }
};

TEST(Prise, UnPortSansServeurEstRefuse) {
    const Ecoute bouche(false);  // bound, so that nothing else listens there meanwhile
    Prise p;
    std::string raison;
    bool hote_inconnu = true;
    EXPECT_FALSE(p.connecte("127.0.0.1", bouche.nom_du_port(), 10'000, raison, hote_inconnu));
    EXPECT_FALSE(hote_inconnu);
    EXPECT_EQ(raison, "Connection refused");
}

TEST(Prise, UnNomInconnuEstDitCommeTel) {
    Prise p;
    std::string raison;
    bool hote_inconnu = false;
    EXPECT_FALSE(p.connecte("hote-qui-n-existe-pas.invalid", "2000", 10'000, raison, hote_inconnu));
    EXPECT_TRUE(hote_inconnu);
    EXPECT_FALSE(raison.empty());
}

// A peer that accepts one caller, sends it `donnees`, then either hangs up
// or keeps the connection open, silent, until the test ends.
struct Pair {
    Ecoute ecoute{true};
    std::thread fil;
    int client = INVALID_SOCK;

    Pair(std::string donnees, bool raccroche) {
        fil = std::thread([this, donnees, raccroche] {
            client = sock_accept(ecoute.s, politique);
            if (client < 0) return;
            if (!donnees.empty()) {
                EXPECT_EQ(sock_send(client, donnees.data(), donnees.size()), static_cast<int>(donnees.size()));
            }
            if (raccroche) {
                sock_close(client);
                client = INVALID_SOCK;
            }
        });
    }
    ~Pair() {
        fil.join();
        if (client >= 0) sock_close(client);
    }
};

TEST(Prise, RecoitPuisVoitLaFin) {
    const std::string paquet("\0\1\2\3\4\5\6\7\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11", 18);
    Pair pair(paquet, true);
    Prise p;
    std::string raison;
    bool hote_inconnu = false;
    ASSERT_TRUE(p.connecte("127.0.0.1", pair.ecoute.nom_du_port(), 10'000, raison, hote_inconnu)) << raison;
    std::string lu;
    char buf[64];
    size_t n = 0;
    std::string erreur;
    Reception r;
    while ((r = p.recoit(buf, sizeof buf, -1, n, erreur)) == Reception::donnees) lu.append(buf, n);
    EXPECT_EQ(r, Reception::fin) << erreur;
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(lu, paquet);
}

TEST(Prise, UnPairMuetLaisseLeDelaiPasser) {
    Pair pair("a", false);
    Prise p;
    std::string raison;
    bool hote_inconnu = false;
    ASSERT_TRUE(p.connecte("127.0.0.1", pair.ecoute.nom_du_port(), 10'000, raison, hote_inconnu)) << raison;
    char c = 0;
    size_t n = 0;
    std::string erreur;
    // What came is given even with a wait; then nothing more comes.
    EXPECT_EQ(p.recoit(&c, 1, 10'000, n, erreur), Reception::donnees);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(p.recoit(&c, 1, 50, n, erreur), Reception::delai_passe);
    EXPECT_EQ(n, 0u);
}

}  // namespace
