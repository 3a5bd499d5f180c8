// The serial line under faults, end to end: the interface lost and found
// again while the clients stay, the operator's own terminal refused as a line,
// signals during detection, and the line's exclusive hold let go on the way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/clients.h"
#include "banc/lecteur.h"
#include "banc/processus.h"
#include "protocole/paquet.h"
#include "protocole/releves_simules.h"
#include "tests/support/cas.h"

namespace {

// A link standing for /dev/serial/by-id/...: the simulator points it at its
// pseudo-terminal, and takes it away when unplugged.
class Lien {
public:
    Lien() {
        std::string modele = (std::filesystem::temp_directory_path() / "ligne.XXXXXX").string();
        if (::mkdtemp(modele.data())) dossier_ = modele;
    }
    ~Lien() {
        std::error_code ec;
        if (!dossier_.empty()) std::filesystem::remove_all(dossier_, ec);
    }
    std::string chemin() const { return dossier_ + "/tavix"; }

private:
    std::string dossier_;
};

// Clients that read on a thread of their own, each packet checked as it comes:
// a whole reply of the simulator's, later than the one before.
class Clients {
public:
    explicit Clients(unsigned short port, int n) : vus_(static_cast<size_t>(n), -1), fermes_(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i) lecteur_.ajoute(connecte(port));
        lecteur_.demarre(
            [this](const LecteurTrames::Trame& t) {
                const Paquet p = decode_paquet(t.octets);
                const int k = indice_simule(p.releve.data());
                std::lock_guard<std::mutex> g(m_);
                if (p.zero != 0 || k < 0 || k <= vus_[static_cast<size_t>(t.client)]) faux_ = true;
                vus_[static_cast<size_t>(t.client)] = k;
                ++paquets_;
            },
            [this](int client, int) {
                std::lock_guard<std::mutex> g(m_);
                fermes_[static_cast<size_t>(client)] = true;
            });
    }
    // Packets received by all of them together.
    size_t paquets() const {
        std::lock_guard<std::mutex> g(m_);
        return paquets_;
    }
    // Until each has a packet of a reply later than k.
    bool attend_chacun_apres(int k, double timeout_s = 10) const {
        return attend(
            [&] {
                std::lock_guard<std::mutex> g(m_);
                for (int v : vus_)
                    if (v <= k) return false;
                return true;
            },
            timeout_s);
    }
    int dernier() const {
        std::lock_guard<std::mutex> g(m_);
        int k = -1;
        for (int v : vus_) k = std::max(k, v);
        return k;
    }
    bool un_ferme() const {
        std::lock_guard<std::mutex> g(m_);
        for (bool f : fermes_)
            if (f) return true;
        return false;
    }
    bool faux() const {
        std::lock_guard<std::mutex> g(m_);
        return faux_;
    }

private:
    mutable std::mutex m_;
    std::vector<int> vus_;
    std::vector<bool> fermes_;
    size_t paquets_ = 0;
    bool faux_ = false;
    LecteurTrames lecteur_;
};

// Somewhere in the message band, whose texts run on from row to row.
bool dans_la_bande(const TerminalModel& e, const std::string& texte) {
    std::string bande;
    for (int r = 18; r <= 21; ++r) bande += e.row(r);
    return bande.find(texte) != std::string::npos;
}

class Perte : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(banc.demarre({"10"}, {"--link", lien.chemin()}, {{"LANQUET5_COM1", lien.chemin()}}));
        ASSERT_TRUE(banc.pret());
    }
    // Unplugged: the band says so, and no packet comes for a while.
    void debranche(const Clients& clients) {
        ASSERT_TRUE(banc.sim.debranche());
        ASSERT_TRUE(banc.serveur.attend_ecran([](const TerminalModel& e) { return dans_la_bande(e, "tavix perdu"); }))
            << banc.serveur.ecran().dump();
        const size_t n = clients.paquets();
        EXPECT_FALSE(attend([&] { return clients.paquets() > n; }, 1)) << "packets while the line is gone";
    }

    Lien lien;
    Banc banc;
};

TEST_F(Perte, LesClientsRestentEtLeFluxReprendSurLesMemesConnexions) {
    Clients clients(banc.port, 3);
    ASSERT_TRUE(banc.attend_statut(3));
    ASSERT_TRUE(clients.attend_chacun_apres(-1));
    debranche(clients);
    const size_t recu_avant = banc.sim.received().size();
    const int k_avant = clients.dernier();

    ASSERT_TRUE(banc.sim.rebranche());
    EXPECT_TRUE(clients.attend_chacun_apres(k_avant, 15)) << banc.serveur.ecran().dump();
    EXPECT_TRUE(dans_la_bande(banc.serveur.ecran(), "tavix retrouve")) << banc.serveur.ecran().dump();
    // The new line was probed before the first request went to it.
    const std::string recu = banc.sim.received().substr(recu_avant);
    EXPECT_EQ(recu.rfind("XERR\rXSTOPS 0\r", 0), 0u) << recu.substr(0, 40);
    EXPECT_FALSE(clients.faux());
    EXPECT_FALSE(clients.un_ferme());
    EXPECT_EQ(banc.statut().substr(0, 17), "appels en cours 3");
    EXPECT_EQ(banc.arrete(), 0);
}

TEST_F(Perte, DixDebranchementsNeLaissentAucunDescripteur) {
    Clients clients(banc.port, 1);
    ASSERT_TRUE(clients.attend_chacun_apres(-1));
    const int avant = descripteurs_ouverts(banc.serveur.pid());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(banc.sim.debranche()) << i;
        const int k = clients.dernier();
        ASSERT_TRUE(banc.sim.rebranche()) << i;
        ASSERT_TRUE(clients.attend_chacun_apres(k, 15)) << "cycle " << i;
    }
    EXPECT_EQ(descripteurs_ouverts(banc.serveur.pid()), avant);
    EXPECT_FALSE(clients.faux());
    EXPECT_EQ(banc.arrete(), 0);
}

TEST_F(Perte, FinPendantLaPerte) {
    Clients clients(banc.port, 1);
    ASSERT_TRUE(clients.attend_chacun_apres(-1));
    debranche(clients);
    banc.serveur.tape("fin\n");
    ASSERT_TRUE(banc.serveur.attend_sortie("c'est fini, valider", 5)) << banc.serveur.sortie();
    EXPECT_TRUE(attend([&] { return clients.un_ferme(); }));
    banc.serveur.tape("\n");
    EXPECT_EQ(banc.serveur.attend_fin(), 0);
}

// A device back at the same path that does not answer as the interface does
// is no interface: the line stays lost until the interface is there again.
TEST_F(Perte, UneLigneSansInterfaceRestePerdue) {
    Clients clients(banc.port, 1);
    ASSERT_TRUE(clients.attend_chacun_apres(-1));
    debranche(clients);
    {
        Simulateur autre;
        ASSERT_TRUE(autre.start(chemin_simulateur(), {"--link", lien.chemin(), "--id-text", "HELLO\r"}));
        // Probed, and probed again: it keeps being tried.
        ASSERT_TRUE(attend([&] { return occurrences(autre.received(), "XERR\r") >= 2; }, 10)) << autre.received();
        EXPECT_EQ(autre.received().find("XSTOPS"), std::string::npos);
        EXPECT_FALSE(dans_la_bande(banc.serveur.ecran(), "tavix retrouve"));
    }
    const int k = clients.dernier();
    ASSERT_TRUE(banc.sim.rebranche());
    EXPECT_TRUE(clients.attend_chacun_apres(k, 15)) << banc.serveur.ecran().dump();
    EXPECT_FALSE(clients.faux());
    EXPECT_EQ(banc.arrete(), 0);
}

// The operator's own terminal named as the line is passed over as a port
// that cannot be opened: detection goes on to COM2, and the terminal stays
// as it was, so that Enter still answers.
TEST(LigneRefusee, LeTerminalDeLOperateurNEstPasUneLigne) {
    Banc banc;
    ASSERT_TRUE(banc.sim.start(chemin_simulateur()));
    Serveur::Options o;
    o.env = {{"LANQUET5_COM1", "/dev/tty"}, {"LANQUET5_COM2", banc.sim.path()}};
    banc.port = port_libre();
    o.env.push_back({"LANQUET5_PORT", std::to_string(banc.port)});
    ASSERT_TRUE(banc.serveur.start(o));
    ASSERT_TRUE(banc.pret()) << banc.serveur.ecran().dump();
    EXPECT_GE(client_servi(banc.port), 0);
    EXPECT_EQ(banc.arrete(), 0);
}

// SIGPIPE is no stop signal: one during the probe's half second changes
// nothing.
TEST(LigneRefusee, UnSigpipePendantLaSondeNeTerminePas) {
    Banc banc;
    ASSERT_TRUE(banc.demarre({}, {"--id-delay", "300"}));
    ASSERT_TRUE(
        banc.serveur.attend_ecran([](const TerminalModel& e) { return e.row(9).find("---") != std::string::npos; }));
    banc.serveur.signal(SIGPIPE);
    ASSERT_TRUE(banc.pret()) << banc.serveur.ecran().dump();
    EXPECT_EQ(banc.arrete(), 0);
}

// However the server ends, another program can take the line afterwards: its
// exclusive hold is let go.
struct CasSortie {
    const char* nom;
    std::vector<std::string> sim;
    int statut;
};

class Sortie : public ::testing::TestWithParam<CasSortie> {};

TEST_P(Sortie, LaLigneNEstPlusTenue) {
    const CasSortie& c = GetParam();
    Banc banc;
    ASSERT_TRUE(banc.demarre({}, c.sim));
    if (c.statut == 6) {
        ASSERT_TRUE(banc.serveur.attend_sortie("Valider..."));
        banc.serveur.tape("\n");
    } else if (c.statut == 128 + SIGTERM) {
        // During the probe: a stop signal before start-up is over ends the process at once.
        ASSERT_TRUE(banc.serveur.attend_ecran(
            [](const TerminalModel& e) { return e.row(9).find("---") != std::string::npos; }));
        banc.serveur.signal(SIGTERM);
    } else {
        ASSERT_TRUE(banc.pret());
        banc.serveur.tape("fin\n");
        ASSERT_TRUE(banc.serveur.attend_sortie("c'est fini, valider"));
        banc.serveur.tape("\n");
    }
    EXPECT_EQ(banc.serveur.attend_fin(), c.statut);
    const int fd = ::open(banc.sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int exclusif = -1;
    ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &exclusif), 0);
    EXPECT_EQ(exclusif, 0);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cas, Sortie,
                         ::testing::Values(CasSortie{"sans_interface", {"--no-id"}, 6},
                                           CasSortie{"signal_pendant_la_sonde", {"--id-delay", "300"}, 128 + SIGTERM},
                                           CasSortie{"fin", {}, 0}),
                         NomDuCas());

// A crash ends the server as the signal would, and the line is let go: on a
// pseudo-terminal bridge, which outlives its holders, the exclusive flag
// would otherwise turn away the server started next (root aside).
struct CasPlantage {
    const char* nom;
    int signal;
    // SIGKILL runs no handler: only the guard process lets go of the line,
    // a moment after the end. Every other signal's handler is tested alone.
    bool garde = false;
};

class Plantage : public ::testing::TestWithParam<CasPlantage> {};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer reports a fault its own way first, and may end the process
// with a status of its own.
constexpr bool sanitiseur = true;
#else
constexpr bool sanitiseur = false;
#endif

TEST_P(Plantage, LaLigneEstLibreeEtLeSignalTermine) {
    const int sig = GetParam().signal;
    const bool garde = GetParam().garde;
    // No core file left behind in the test's folder.
    rlimit sans_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &sans_core);
    Banc banc;
    std::vector<std::pair<std::string, std::string>> env;
    if (!garde) env.push_back({"LANQUET5_TEST_SANS_GARDE", "1"});
    ASSERT_TRUE(banc.demarre({}, {}, env));
    ASSERT_TRUE(banc.pret());
    int c = connecte(banc.port);
    Paquet p;
    ASSERT_TRUE(lit_paquet(c, p));
    banc.serveur.signal(sig);
    const int statut = banc.serveur.attend_fin();
    if (sanitiseur) {
        EXPECT_NE(statut, 0);
    } else {
        EXPECT_EQ(statut, 128 + sig);
    }
    const int fd = ::open(banc.sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int exclusif = -1;
    if (garde) {
        EXPECT_TRUE(attend([&] { return ::ioctl(fd, TIOCGEXCL, &exclusif) == 0 && exclusif == 0; }));
    } else {
        ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &exclusif), 0);
        EXPECT_EQ(exclusif, 0);
    }
    ::close(fd);
    ::close(c);
}

INSTANTIATE_TEST_SUITE_P(Cas, Plantage,
                         ::testing::Values(CasPlantage{"segv", SIGSEGV}, CasPlantage{"abrt", SIGABRT},
                                           CasPlantage{"bus", SIGBUS}, CasPlantage{"fpe", SIGFPE},
                                           CasPlantage{"ill", SIGILL}, CasPlantage{"quit", SIGQUIT},
                                           CasPlantage{"kill", SIGKILL, true}),
                         NomDuCas());

// Signals other programs use for their own ends stop nothing: the clients are
// served on, and "fin" still ends the server as usual.
TEST(SignauxSansEffet, Sigusr1Sigusr2EtSigalrmNeTerminentPas) {
    Banc banc;
    ASSERT_TRUE(banc.demarre());
    ASSERT_TRUE(banc.pret());
    int c = connecte(banc.port);
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) {
        banc.serveur.signal(sig);
        // Packets still come after each one: the server is there to send them.
        for (int i = 0; i < 3; ++i) {
            Paquet p;
            ASSERT_TRUE(lit_paquet(c, p)) << "after signal " << sig;
        }
    }
    EXPECT_EQ(banc.arrete(), 0);
    ::close(c);
}

// A signal the server's starter ignores (a shell starts a background job with
// SIGQUIT ignored) stays ignored: it never meant to end the server.
TEST(SignauxSansEffet, UnSignalIgnoreParLeLanceurLeReste) {
    struct sigaction avant;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGQUIT, &ignore, &avant);
    Banc banc;
    const bool demarre = banc.demarre();
    ::sigaction(SIGQUIT, &avant, nullptr);
    ASSERT_TRUE(demarre);
    ASSERT_TRUE(banc.pret());
    int c = connecte(banc.port);
    banc.serveur.signal(SIGQUIT);
    for (int i = 0; i < 3; ++i) {
        Paquet p;
        ASSERT_TRUE(lit_paquet(c, p));
    }
    EXPECT_EQ(banc.arrete(), 0);
    ::close(c);
}

}  // namespace
