// tavix-sim's signals on its channels, read back as the server reads them:
// requests written on its real pseudo-terminal, replies read there. The
// default readings stay those every reader relies on, each signal reads its
// known values at known k, within 0..4095, bad --voie values are refused, and
// a sine reaches a client through the real server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/clients.h"
#include "banc/processus.h"
#include "banc/serveur.h"
#include "banc/simulateur.h"
#include "protocole/paquet.h"
#include "protocole/releves_simules.h"
#include "tests/support/cas.h"

namespace {

int lecture(const Releve& r, int voie) { return r[1 + 2 * voie] | r[2 + 2 * voie] << 8; }

// The simulator on its pty, asked by hand: one request, one reply.
class Ligne {
public:
    ~Ligne() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ouvre(const std::vector<std::string>& args) {
        if (!sim_.start(chemin_simulateur(), args)) return false;
        fd_ = ::open(sim_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return fd_ >= 0;
    }
    // The replies to the next n requests; fewer if one does not come in time.
    std::vector<Releve> releves(uint32_t n) {
        std::vector<Releve> out;
        for (uint32_t i = 0; i < n; ++i) {
            if (::write(fd_, tavix_requete, requete_len) != static_cast<ssize_t>(requete_len)) break;
            Releve r;
            size_t lu = 0;
            while (lu < r.size()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(delai(10) * 1000)) != 1) return out;
                const ssize_t m = ::read(fd_, r.data() + lu, r.size() - lu);
                if (m <= 0) return out;
                lu += static_cast<size_t>(m);
            }
            out.push_back(r);
        }
        return out;
    }

private:
    Simulateur sim_;
    int fd_ = -1;
};

// The simulator's replies listed with the protocol's vectors.
std::vector<std::pair<uint32_t, Releve>> vecteurs_simules() {
    std::vector<std::pair<uint32_t, Releve>> v;
    std::ifstream f(LANQUET5_VECTEURS);
    std::string ligne;
    while (std::getline(f, ligne)) {
        std::istringstream in(ligne);
        std::string mot, hex;
        uint32_t k = 0;
        if (!(in >> mot) || mot != "simule" || !(in >> k >> hex) || hex.size() != 2 * releve_len) continue;
        Releve r;
        for (size_t i = 0; i < releve_len; ++i)
            r[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        v.emplace_back(k, r);
    }
    return v;
}

// Without --voie the replies are the sawtooth readings, byte for byte, over
// a whole cycle of them and one more, and those the vectors list.
TEST(SimulateurDefaut, LesRelevesRestentLesDentsDeScie) {
    const auto vecteurs = vecteurs_simules();
    ASSERT_GE(vecteurs.size(), 5u);
    Ligne ligne;
    ASSERT_TRUE(ligne.ouvre({}));
    const auto r = ligne.releves(4097);
    ASSERT_EQ(r.size(), 4097u);
    for (uint32_t k = 0; k < r.size(); ++k) ASSERT_EQ(r[k], releve_simule(k)) << "k = " << k;
    // The replies repeat after 4096 requests, so the far k of the vectors
    // stand for themselves there.
    for (const auto& [k, attendu] : vecteurs) EXPECT_EQ(r[k % 4096], attendu) << "k = " << k;
}

struct CasSignal {
    const char* nom;
    std::vector<std::string> args;
    int voie;
    std::vector<std::pair<uint32_t, int>> attendus;  // k, reading
};

class SimulateurSignal : public ::testing::TestWithParam<CasSignal> {};

// Known readings at known k (50 ms a request unless said); every reading in
// 0..4095, clipped where the signal goes beyond; the other channels and
// byte 0 as without --voie.
TEST_P(SimulateurSignal, LitSesValeursAuxKConnus) {
    const CasSignal& c = GetParam();
    uint32_t dernier = 0;
    for (const auto& a : c.attendus) dernier = std::max(dernier, a.first);
    Ligne ligne;
    ASSERT_TRUE(ligne.ouvre(c.args));
    const auto r = ligne.releves(std::max(dernier + 1, 200u));
    ASSERT_EQ(r.size(), std::max(dernier + 1, 200u));
    for (const auto& [k, attendu] : c.attendus) EXPECT_EQ(lecture(r[k], c.voie), attendu) << "k = " << k;
    for (uint32_t k = 0; k < r.size(); ++k) {
        const Releve defaut = releve_simule(k);
        ASSERT_EQ(r[k][0], defaut[0]) << "k = " << k;
        for (int j = 0; j < 6; ++j) {
            ASSERT_LE(lecture(r[k], j), 4095) << "k = " << k << ", channel " << j;
            if (j != c.voie) {
                ASSERT_EQ(lecture(r[k], j), lecture(defaut, j)) << "k = " << k << ", channel " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formes, SimulateurSignal,
    ::testing::Values(
        CasSignal{"sinus",
                  {"--voie", "0=sinus,periode=2,amplitude=1000"},
                  0,
                  {{0, 2048}, {5, 2755}, {10, 3048}, {20, 2048}, {30, 1048}, {40, 2048}}},
        CasSignal{"sinus_ecrete", {"--voie=3=sinus,periode=2,amplitude=3000"}, 3, {{0, 2048}, {10, 4095}, {30, 0}}},
        CasSignal{"sinus_a_100_ms",
                  {"--periode-nominale", "100", "--voie", "1=sinus,periode=2,amplitude=1000"},
                  1,
                  {{5, 3048}, {10, 2048}, {15, 1048}}},
        CasSignal{"carre",
                  {"--voie", "2=carre,periode=1,amplitude=500,decalage=1000"},
                  2,
                  {{0, 1500}, {9, 1500}, {10, 500}, {19, 500}, {20, 1500}}},
        CasSignal{"carre_ecrete", {"--voie", "2=carre,periode=1,amplitude=3000"}, 2, {{0, 4095}, {10, 0}}},
        CasSignal{
            "echelon", {"--voie", "4=echelon,instant=1,amplitude=2000"}, 4, {{0, 0}, {19, 0}, {20, 2000}, {150, 2000}}},
        CasSignal{"echelon_repris",
                  {"--voie", "4=echelon,instant=0.5,reprise=2,amplitude=100,decalage=10"},
                  4,
                  {{9, 10}, {10, 110}, {39, 110}, {40, 10}, {50, 110}}},
        CasSignal{"charge", {"--voie", "5=charge,tau=1,amplitude=4000"}, 5, {{0, 0}, {20, 2528}, {60, 3801}}},
        CasSignal{"charge_reprise",
                  {"--voie", "5=charge,tau=1,reprise=2,amplitude=4000"},
                  5,
                  {{20, 2528}, {40, 0}, {60, 2528}}},
        CasSignal{"decharge", {"--voie", "0=decharge,tau=0.5,amplitude=4000"}, 0, {{0, 4000}, {10, 1472}, {20, 541}}},
        CasSignal{"pendule",
                  {"--voie", "1=pendule,periode=1,tau=2,amplitude=1000"},
                  1,
                  {{0, 3048}, {10, 1269}, {15, 2048}, {20, 2655}}}),
    NomDuCas{});

// Noise stays within its amplitude about its offset and does vary, with a
// mean near the offset; and, time being k, a second simulator gives the same
// bytes for the same k, noise and sine alike.
TEST(SimulateurBruit, BorneVarieEtRejoueALIdentique) {
    const std::vector<std::string> args = {"--voie", "2=bruit,amplitude=100", "--voie", "0=sinus,periode=0.7"};
    Ligne a, b;
    ASSERT_TRUE(a.ouvre(args));
    ASSERT_TRUE(b.ouvre(args));
    const auto ra = a.releves(400);
    const auto rb = b.releves(400);
    ASSERT_EQ(ra.size(), 400u);
    EXPECT_EQ(ra, rb);
    std::set<int> vus;
    double somme = 0;
    for (const Releve& r : ra) {
        const int v = lecture(r, 2);
        EXPECT_GE(v, 1948);
        EXPECT_LE(v, 2148);
        vus.insert(v);
        somme += v;
    }
    EXPECT_GE(vus.size(), 50u);
    EXPECT_NEAR(somme / static_cast<double>(ra.size()), 2048, 15);
}

struct CasRefus {
    const char* nom;
    std::vector<std::string> args;
    const char* message;  // what stderr must say
};

class SimulateurRefus : public ::testing::TestWithParam<CasRefus> {};

// A bad value: exit status 2, a message that names what is wrong, and no
// device printed (so nobody opens one).
TEST_P(SimulateurRefus, SortAvecDeuxEtUnMessageClair) {
    const CasRefus& c = GetParam();
    int sortie[2], erreurs[2];
    ASSERT_EQ(::pipe2(sortie, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(erreurs, O_CLOEXEC), 0);
    Lancement l;
    l.argv = {chemin_simulateur()};
    l.argv.insert(l.argv.end(), c.args.begin(), c.args.end());
    l.sortie = sortie[1];
    l.erreurs = erreurs[1];
    const pid_t pid = lance(l);
    ::close(sortie[1]);
    ::close(erreurs[1]);
    ASSERT_GT(pid, 0);
    auto lit_tout = [](int fd) {
        std::string s;
        char buf[512];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(delai(10) * 1000)) != 1) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return s;
    };
    const std::string err = lit_tout(erreurs[0]);
    const std::string out = lit_tout(sortie[0]);
    EXPECT_EQ(attend_sortie_de(pid, delai(10)), 2);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Options, SimulateurRefus,
    ::testing::Values(
        CasRefus{"voie_sans_forme", {"--voie", "0"}, "--voie needs CHANNEL=FORM"},
        CasRefus{"voie_sans_valeur", {"--voie"}, "--voie needs a value"},
        CasRefus{"voie_6", {"--voie", "6=sinus"}, "the channel 6 is out of range 0..5"},
        CasRefus{"voie_pas_un_nombre", {"--voie", "a=sinus"}, "the channel needs a whole number, not 'a'"},
        CasRefus{"forme_inconnue", {"--voie", "0=sinusoide"}, "unknown form 'sinusoide'"},
        CasRefus{"forme_vide", {"--voie", "0="}, "unknown form ''"},
        CasRefus{"cle_d_une_autre_forme", {"--voie", "0=sinus,tau=1"}, "sinus takes no 'tau'"},
        CasRefus{"virgule_decimale", {"--voie", "0=sinus,periode=0,5"}, "'5' is not KEY=VALUE"},
        CasRefus{"periode_nulle", {"--voie", "0=sinus,periode=0"}, "periode 0 is out of range"},
        CasRefus{"periode_negative", {"--voie", "0=carre,periode=-1"}, "periode -1 is out of range"},
        CasRefus{"periode_demesuree", {"--voie", "0=carre,periode=1e999"}, "periode 1e999 is out of range"},
        CasRefus{"tau_nan", {"--voie", "0=charge,tau=nan"}, "tau needs a decimal number"},
        CasRefus{"amplitude_en_mots", {"--voie", "0=bruit,amplitude=beaucoup"}, "amplitude needs a decimal number"},
        CasRefus{"amplitude_4096", {"--voie", "0=sinus,amplitude=4096"}, "amplitude 4096 is out of range 0..4095"},
        CasRefus{"decalage_negatif", {"--voie", "0=sinus,decalage=-1"}, "decalage -1 is out of range 0..4095"},
        CasRefus{"voie_deux_fois", {"--voie", "1=sinus", "--voie", "1=carre"}, "--voie 1 is given twice"},
        CasRefus{"cle_deux_fois", {"--voie", "1=sinus,periode=1,periode=2"}, "periode is given twice"},
        CasRefus{"echelon_jamais", {"--voie", "1=echelon,instant=2,reprise=2"}, "reprise must be longer than instant"},
        CasRefus{"avec_garbage", {"--garbage", "--voie", "1=sinus"}, "does not go with --voie"},
        CasRefus{"periode_nominale_nulle", {"--periode-nominale", "0"}, "--periode-nominale 0 is out of range"},
        CasRefus{"periode_nominale_decimale", {"--periode-nominale", "12.5"}, "needs a whole number, not '12.5'"}),
    NomDuCas{});

// End to end: the real server on the simulator, a client reading its
// packets. With a sine of 32 requests a period, byte 0 (k modulo 256) tells
// each packet's place in it, so every packet's channel 0 is known; the
// crests show up however many cycles the server had to drop.
TEST(SimulateurServeur, UnSinusArriveAuClient) {
    Banc banc;
    ASSERT_TRUE(banc.demarre({}, {"--voie", "0=sinus,periode=1.6,amplitude=1000"}));
    ASSERT_TRUE(banc.pret());
    const int client = connecte(banc.port);
    ASSERT_GE(client, 0);
    int paquets = 0, plus_haut = 0, plus_bas = 4095;
    while (paquets < 400 && (plus_haut < 3048 || plus_bas > 1048)) {
        Paquet p;
        ASSERT_TRUE(lit_paquet(client, p));
        ASSERT_EQ(p.zero, 0);
        const int k = p.releve[0] % 32;
        const int attendu = static_cast<int>(std::lround(2048 + 1000 * std::sin(2 * M_PI * k / 32)));
        ASSERT_EQ(lecture(p.releve, 0), attendu) << "byte 0 = " << int{p.releve[0]};
        plus_haut = std::max(plus_haut, lecture(p.releve, 0));
        plus_bas = std::min(plus_bas, lecture(p.releve, 0));
        ++paquets;
    }
    EXPECT_EQ(plus_haut, 3048);
    EXPECT_EQ(plus_bas, 1048);
    ::close(client);
    EXPECT_EQ(banc.arrete(), 0);
}

}  // namespace
