// The interface misbehaves: it falls silent, talks nonsense, says more than
// asked, answers late or goes away. The server keeps cycling without burning
// the processor, keeps the bytes it passes on in their order, and still stops
// at once when the operator says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/clients.h"
#include "banc/lecteur.h"
#include "banc/processus.h"
#include "banc/reponses.h"
#include "protocole/paquet.h"
#include "tests/support/cas.h"

namespace {

using horloge = std::chrono::steady_clock;

// One client that collects the 13 reading bytes of every packet it gets.
class Client {
public:
    explicit Client(int fd) {
        lecteur_.ajoute(fd);
        lecteur_.demarre(
            [this](const LecteurTrames::Trame& t) {
                const Paquet p = decode_paquet(t.octets);
                std::lock_guard<std::mutex> g(m_);
                if (!ouvre_un_paquet(p.zero)) faux_ = true;
                releves_.append(p.releve.begin(), p.releve.end());
            },
            [this](int, int) {
                std::lock_guard<std::mutex> g(m_);
                ferme_ = true;
            });
    }
    size_t paquets() const {
        std::lock_guard<std::mutex> g(m_);
        return releves_.size() / releve_len;
    }
    std::string releves() const {
        std::lock_guard<std::mutex> g(m_);
        return releves_;
    }
    bool ferme() const {
        std::lock_guard<std::mutex> g(m_);
        return ferme_;
    }
    bool cadre_faux() const {
        std::lock_guard<std::mutex> g(m_);
        return faux_;
    }

private:
    mutable std::mutex m_;
    std::string releves_;
    bool ferme_ = false;
    bool faux_ = false;
    // Last, so that its thread ends before what it writes to goes.
    LecteurTrames lecteur_;
};

// A process that has ended and waits to be reaped.
bool parti(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string tout((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t p = tout.rfind(')');
    return p == std::string::npos || (p + 2 < tout.size() && tout[p + 2] == 'Z');
}

struct CasInterface {
    const char* nom;
    std::vector<std::string> sim_args;
    const char* pause;
    size_t reponses_avant;    // replies the simulator gives before the case is in full swing
    bool paquets_continuent;  // whether the client still gets packets afterwards
    bool s_en_va;             // the simulator exits of itself
};

class Interface : public ::testing::TestWithParam<CasInterface> {};

TEST_P(Interface, LeServeurDortContinueEtSArreteNet) {
    const CasInterface& c = GetParam();
    Banc banc;
    ASSERT_TRUE(banc.demarre({c.pause}, c.sim_args));
    ASSERT_TRUE(banc.pret());
    int fd = connecte(banc.port);
    ASSERT_GE(fd, 0);
    Client client(fd);

    ASSERT_TRUE(attend([&] { return banc.sim.replies().size() >= c.reponses_avant; }, 30))
        << banc.sim.replies().size() << " replies";
    if (c.s_en_va) {
        ASSERT_TRUE(attend([&] { return parti(banc.sim.pid()); }));
        EXPECT_TRUE(banc.sim.stop()) << "it exited of itself, with status 0";
    }
    const size_t paquets_avant = client.paquets();
    const size_t demandes_avant = c.s_en_va ? 0 : banc.sim.received().size();

    // Asleep rather than spinning: with no reply coming, each cycle waits out
    // the reply bound, so eight more requests take seven bounds, over 3 s.
    if (std::string(c.nom) == "se_tait") {
        const size_t ecrit0 = banc.sim.received().size();
        const auto t0 = horloge::now();
        ASSERT_TRUE(attend([&] { return banc.sim.received().size() >= ecrit0 + 8 * 21; }, 60));
        const double duree = std::chrono::duration<double>(horloge::now() - t0).count();
        EXPECT_GT(duree, 3.0) << "8 requests";
    }

    // Still cycling: requests go on being written, packets go on when the
    // interface answers in full.
    if (!c.s_en_va) {
        EXPECT_TRUE(attend([&] { return banc.sim.received().size() >= demandes_avant + 2 * 21; }))
            << "no more requests";
    }
    if (c.paquets_continuent) {
        EXPECT_TRUE(attend([&] { return client.paquets() >= paquets_avant + 5; })) << client.paquets() << " packets";
    }
    EXPECT_TRUE(banc.serveur.en_vie());
    EXPECT_FALSE(client.cadre_faux());

    // What the client got are whole replies of the interface's, in the order
    // it sent them; a reply longer than the 13 bytes asked is no measurement.
    const std::string recu = client.releves();
    const IndexReponses index(banc.sim.replies());
    long precedent = -1;
    for (size_t i = 0; i + releve_len <= recu.size(); i += releve_len) {
        const long k = index.k(reinterpret_cast<const uint8_t*>(recu.data() + i), releve_len);
        ASSERT_GE(k, 0) << "record " << i / releve_len << " is no reply the interface sent";
        EXPECT_GT(k, precedent) << "record " << i / releve_len;
        precedent = k;
    }

    // The processor the whole server uses over a few seconds of this, as a
    // figure only: it comes after the checks, so that none of them waits on it.
    const pid_t pid = banc.serveur.pid();
    const double cpu0 = temps_cpu(pid);
    const auto t0 = horloge::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = (temps_cpu(pid) - cpu0) / std::chrono::duration<double>(horloge::now() - t0).count();

    const auto t_fin = horloge::now();
    banc.serveur.tape("fin\n");
    ASSERT_TRUE(banc.serveur.attend_sortie("c'est fini, valider")) << banc.serveur.sortie();
    const double arret = std::chrono::duration<double>(horloge::now() - t_fin).count();
    EXPECT_LT(arret, delai(5));
    banc.serveur.tape("\n");
    EXPECT_EQ(banc.serveur.attend_fin(), 0);
    EXPECT_TRUE(attend([&] { return client.ferme(); }));
    std::printf(
        "[ chiffres ] %s: processeur %.1f %% d'un coeur, arret en %.2f s, %zu paquets, %zu octets de "
        "releves suivis\n",
        c.nom, cpu * 100, arret, client.paquets(), recu.size());
    ::testing::Test::RecordProperty("cpu_pour_mille", static_cast<int>(cpu * 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Pannes, Interface,
    ::testing::Values(CasInterface{"se_tait", {"--silent-after", "20"}, "0", 20, false, false},
                      CasInterface{"du_bruit", {"--garbage"}, "10", 20, true, false},
                      CasInterface{"plus_que_demande", {"--reply-len", "20"}, "10", 20, false, false},
                      CasInterface{"en_retard", {"--late-every", "4", "--late-ms", "700"}, "10", 12, true, false},
                      CasInterface{"disparait", {"--exit-after", "20"}, "0", 20, false, true}),
    NomDuCas());

}  // namespace
