// The start-up failures: what the device layer reports of each device tried,
// the advice composed from it, and the real server saying it after its own
// text, before its wait for Enter. Also --help and --version, which serve
// nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/processus.h"
#include "banc/simulateur.h"
#include "device/tavix.h"
#include "platform/network.h"
#include "platform/serial_line.h"
#include "server/conseils.h"
#include "tests/support/cas.h"

namespace {

// This test program as the kernel names it, which the advice must name when
// it holds what the server wanted.
std::string mon_nom() {
    // Reads the first line of /proc/self/comm, the name the kernel keeps for this process (cut to
    // 15 characters on Linux), so the expected advice is built from the same name the server will
    // find when it looks up who holds a lock or a socket.
    std::ifstream f("/proc/self/comm");
    std::string nom;
    std::getline(f, nom);
    return nom;
}

// Plain substring test; every advice check below goes through it, so an expected fragment only has
// to appear somewhere in the text, not match it whole.
bool contient(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Checks the errno-to-category tables: each errno listed maps to one category, and EMFILE stands
// for any errno not listed, which falls to Other.
TEST(EchecDOuverture, LErreurDitCeQueLOperateurPeutFaire) {
    struct Cas {
        int erreur;
        PortOpenFailure attendu;
    };
    for (const Cas& c : {Cas{ENOENT, PortOpenFailure::Missing}, Cas{ENOTDIR, PortOpenFailure::Missing},
                         Cas{ENXIO, PortOpenFailure::NoDevice}, Cas{EIO, PortOpenFailure::NoDevice},
                         Cas{EBUSY, PortOpenFailure::Busy}, Cas{EWOULDBLOCK, PortOpenFailure::Busy},
                         Cas{EACCES, PortOpenFailure::Denied}, Cas{EPERM, PortOpenFailure::Denied},
                         Cas{ENOTTY, PortOpenFailure::NotALine}, Cas{EMFILE, PortOpenFailure::Other}}) {
        // Streaming c.erreur names the failing errno in the report, since the loop otherwise gives
        // no hint which entry broke.
        EXPECT_EQ(port_open_failure(c.erreur), c.attendu) << c.erreur;
    }
    // Only EADDRINUSE and EACCES have their own bind category; anything else, here EADDRNOTAVAIL,
    // is Other.
    EXPECT_EQ(sock_bind_failure(EADDRINUSE), BindFailure::InUse);
    EXPECT_EQ(sock_bind_failure(EACCES), BindFailure::Denied);
    EXPECT_EQ(sock_bind_failure(EADDRNOTAVAIL), BindFailure::Other);
}

// What cherche_tavix reports of each device it tried, on real ptys.
enum class Montage { Absent, Tenu, Muet, Minuscules, PasUnTerminal, Interface };

// One table row: how COM1 is set up, whether COM2 has a live simulator, and the outcomes expected
// in the order the ports are tried, one per port reported.
struct CasRecherche {
    const char* nom;
    Montage com1;
    bool com2_interface;  // else COM2 is absent
    std::vector<EssaiPort::Issue> issues;
};

class RechercheRapportee : public ::testing::TestWithParam<CasRecherche> {};

TEST_P(RechercheRapportee, ChaquePortEssayeASonIssue) {
    using I = EssaiPort::Issue;
    const CasRecherche& c = GetParam();
    Simulateur sim1, sim2;
    // Paths under /nonexistent cannot be opened, so any port not set up below is expected to be
    // reported Absent.
    std::string com1 = "/nonexistent/com1", com2 = "/nonexistent/com2";
    int tenu = -1;
    switch (c.com1) {
        case Montage::Absent: break;
        // /dev/null opens but is not a terminal, which the table pairs with PasUneLigne and a
        // search that goes on to COM2.
        case Montage::PasUnTerminal: com1 = "/dev/null"; break;
        case Montage::Tenu:
        case Montage::Interface:
            ASSERT_TRUE(sim1.start(chemin_simulateur()));
            com1 = sim1.path();
            break;
        case Montage::Muet:
            ASSERT_TRUE(sim1.start(chemin_simulateur(), {"--no-id"}));
            com1 = sim1.path();
            break;
        case Montage::Minuscules:
            ASSERT_TRUE(sim1.start(chemin_simulateur(), {"--id-lower"}));
            com1 = sim1.path();
            break;
    }
    // This process takes an exclusive non-blocking flock on the pty before the search runs, so
    // cherche_tavix meets a held line; the assert makes sure the lock is really ours before
    // anything is expected of it.
    if (c.com1 == Montage::Tenu) {
        tenu = ::open(com1.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_EQ(::flock(tenu, LOCK_EX | LOCK_NB), 0);
    }
    if (c.com2_interface) {
        ASSERT_TRUE(sim2.start(chemin_simulateur()));
        com2 = sim2.path();
    }
    ::setenv("LANQUET5_COM1", com1.c_str(), 1);
    ::setenv("LANQUET5_COM2", com2.c_str(), 1);

    Recherche r;
    int h = INVALID_PORT;
    const int type = cherche_tavix(h, &r);
    // The return is expected to be 0 only when the last outcome is Trouve: {Occupe, Trouve}
    // expects 0, {Occupe, Absent} expects -1.
    EXPECT_EQ(type, c.issues.back() == I::Trouve ? 0 : -1);
    // The count must match exactly; with com1_muet the table holds a single outcome, because COM2
    // is never tried once COM1 has opened.
    ASSERT_EQ(r.nb, static_cast<int>(c.issues.size()));
    for (int i = 0; i < r.nb; ++i) {
        EXPECT_EQ(r.essais[i].issue, c.issues[static_cast<size_t>(i)]) << i;
        // Index 0 is always COM1 and index 1 COM2, so the search is expected to try them in that
        // order and report each under its own name and path.
        EXPECT_STREQ(r.essais[i].com, i == 0 ? "COM1" : "COM2");
        EXPECT_EQ(std::string(r.essais[i].chemin), i == 0 ? com1 : com2);
    }
    // h is set only when a port was kept open; with an invalid handle there is nothing to close.
    if (h != INVALID_PORT) port_close(h);
    if (tenu >= 0) ::close(tenu);
}

using I = EssaiPort::Issue;
// Taken together, a port that cannot be opened as a line (absent, held, not a terminal) lets the
// search move on, while a line that opens ends it whatever the probe answers.
INSTANTIATE_TEST_SUITE_P(
    Cas, RechercheRapportee,
    ::testing::Values(CasRecherche{"les_deux_absents", Montage::Absent, false, {I::Absent, I::Absent}},
                      CasRecherche{"com1_tenu_com2_trouve", Montage::Tenu, true, {I::Occupe, I::Trouve}},
                      CasRecherche{"com1_tenu_com2_absent", Montage::Tenu, false, {I::Occupe, I::Absent}},
                      // COM1 opened: COM2 is not tried, so not reported.
                      CasRecherche{"com1_muet", Montage::Muet, true, {I::Muet}},
                      CasRecherche{"com1_sans_le_jeton", Montage::Minuscules, false, {I::AutreReponse}},
                      CasRecherche{"com1_pas_un_terminal", Montage::PasUnTerminal, false, {I::PasUneLigne, I::Absent}},
                      CasRecherche{"com1_trouve", Montage::Interface, false, {I::Trouve}}),
    NomDuCas());

// The advice for each outcome; the ones a root test cannot make happen on a
// real device (a refused permission, a board without the port) from the
// report alone.
TEST(ConseilSansTavix, ChaqueIssueEstDiteEtLeReglageNomme) {
    struct Cas {
        I issue;
        const char* dit;
    };
    for (const Cas& c :
         {Cas{I::Absent, "absent, ce fichier n'existe pas"},
          Cas{I::SansPeripherique, "aucun port série derrière ce nom"}, Cas{I::Occupe, "occupé par un autre programme"},
          Cas{I::Refuse, "permission refusée (l'utilisateur doit être du groupe dialout)"},
          Cas{I::PasUneLigne, "n'est pas une ligne série"}, Cas{I::NonOuvert, "ne s'ouvre pas (erreur 24)"},
          Cas{I::Muet, "aucune réponse à la sonde"},
          Cas{I::AutreReponse, "a répondu sans TAVIX : ce n'est pas une interface Tavix"},
          Cas{I::ErreurSonde, "erreur de ligne pendant la sonde"}}) {
        Recherche r;
        // Only the NonOuvert text shows the stored number 24; every other outcome leaves it out.
        r.essais[r.nb++] = EssaiPort{"COM1", "/nonexistent/ttyUSB9", c.issue, 24};
        const std::string t = conseil_sans_tavix(r);
        // Each port line is two spaces, the COM name, " = ", the path, " : ", then the outcome
        // text.
        EXPECT_TRUE(contient(t, std::string("  COM1 = /nonexistent/ttyUSB9 : ") + c.dit)) << t;
        // Whatever the outcome, the advice names both override variables and the settings file.
        EXPECT_TRUE(contient(t, "LANQUET5_COM1 ou LANQUET5_COM2")) << t;
        EXPECT_TRUE(contient(t, "/etc/default/lanquet5")) << t;
        EXPECT_EQ(t.back(), '\n');
    }
}

TEST(ConseilSansTavix, UnPortTenuNommeSonDetenteur) {
    Simulateur sim;
    ASSERT_TRUE(sim.start(chemin_simulateur()));
    const int tenu = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(::flock(tenu, LOCK_EX | LOCK_NB), 0);
    Recherche r;
    // EWOULDBLOCK is what flock with LOCK_NB gives when another process holds the lock, which is
    // why the earlier table maps it to Busy.
    r.essais[r.nb++] = EssaiPort{"COM2", sim.path().c_str(), I::Occupe, EWOULDBLOCK};
    // The lock is ours: named with our pid, not the simulator's, which has
    // the pty open too.
    const std::string attendu =
        "  COM2 = " + sim.path() + " : occupé par " + mon_nom() + " (pid " + std::to_string(::getpid()) + ")\n";
    // The advice is built a second time only to show it when the check fails.
    EXPECT_TRUE(contient(conseil_sans_tavix(r), attendu)) << conseil_sans_tavix(r);
    ::close(tenu);
}

TEST(ConseilPortTcp, DitQuiTientLePortEtLeReglage) {
    unsigned short port = 0;
    // port starts at 0 and is read back after ecoute, which leaves in it the port it actually
    // bound.
    const int autre = ecoute(port, true);
    ASSERT_GE(autre, 0);
    // While this process still listens, the holder is named by process name and pid.
    const std::string pris = conseil_port_tcp(port, EADDRINUSE);
    EXPECT_TRUE(contient(pris, "Le port TCP " + std::to_string(port) + " est déjà utilisé par " + mon_nom() + " (pid " +
                                   std::to_string(::getpid()) + ").\n"))
        << pris;
    ::close(autre);
    // Nobody listens there any more: the holder cannot be named.
    EXPECT_TRUE(contient(conseil_port_tcp(port, EADDRINUSE), "déjà utilisé par un autre programme.\n"));
    // EACCES turns into a refusal sentence naming the port.
    EXPECT_TRUE(contient(conseil_port_tcp(80, EACCES), "Le système refuse le port TCP 80"));
    // An error with no wording of its own is shown by its errno number.
    EXPECT_TRUE(contient(conseil_port_tcp(2000, EADDRNOTAVAIL), "(erreur " + std::to_string(EADDRNOTAVAIL) + ")"));
    // Every failure, whatever its errno, ends with the same remedy naming LANQUET5_PORT and the
    // settings file.
    for (int e : {EADDRINUSE, EACCES, EADDRNOTAVAIL})
        EXPECT_TRUE(contient(conseil_port_tcp(2000, e),
                             "Choisissez un autre port par LANQUET5_PORT,\n"
                             "pour le service dans /etc/default/lanquet5.\n"));
    // A second instrument's unit names its own settings file.
    ::setenv("LANQUET5_REGLAGES", "/etc/default/lanquet5-salle2", 1);
    // LANQUET5_REGLAGES replaces the settings file named in the remedy; it is unset afterwards so
    // later tests see the default path.
    EXPECT_TRUE(contient(conseil_port_tcp(2000, EADDRINUSE), "pour le service dans /etc/default/lanquet5-salle2.\n"));
    ::unsetenv("LANQUET5_REGLAGES");
}

// The real server: its own text and exit code as before, the advice after
// them on standard error, and still the wait for Enter.
enum class Panne { PortPris, InterfaceTenue, ReponseSansJeton };

// texte_d_origine is what the server prints before any advice, and code is the exit status
// expected once Enter is typed.
struct CasServeur {
    const char* nom;
    Panne panne;
    const char* texte_d_origine;
    int code;
};

class ServeurEnEchec : public ::testing::TestWithParam<CasServeur> {};

TEST_P(ServeurEnEchec, DitQuoiChangerPuisAttendEntree) {
    const CasServeur& c = GetParam();
    unsigned short port = 0;
    int autre = -1;
    // The port is taken by this process before the server starts, so the server's bind fails and
    // the advice can name this process as its holder.
    if (c.panne == Panne::PortPris) {
        autre = ecoute(port, true);
        ASSERT_GE(autre, 0);
    }
    Banc banc;
    std::vector<std::pair<std::string, std::string>> env;
    if (autre >= 0) env.push_back({"LANQUET5_PORT", std::to_string(port)});
    // The simulator is up before the server: the test takes the line first.
    std::vector<std::string> sim_args;
    // --id-lower is the simulator setting the search table pairs with AutreReponse.
    if (c.panne == Panne::ReponseSansJeton) sim_args = {"--id-lower"};
    ASSERT_TRUE(banc.sim.start(chemin_simulateur(), sim_args));
    int tenu = -1;
    if (c.panne == Panne::InterfaceTenue) {
        // Locked as in the search test, so the server finds COM1 busy and moves on to a COM2 that
        // does not exist.
        tenu = ::open(banc.sim.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_EQ(::flock(tenu, LOCK_EX | LOCK_NB), 0);
    }
    Serveur::Options o;
    // COM1 is the simulator's link and COM2 is missing; the port is the taken one only in the
    // PortPris case, and a free one otherwise, so each case meets only its own fault.
    o.env = {{"LANQUET5_COM1", banc.sim.lien()},
             {"LANQUET5_COM2", "/nonexistent/com2"},
             {"LANQUET5_PORT", std::to_string(autre >= 0 ? port : port_libre())}};
    ASSERT_TRUE(banc.serveur.start(o));

    std::string conseil;
    switch (c.panne) {
        case Panne::PortPris:
            // Through the server's terminal each newline arrives as \r\n, unlike the \n that
            // conseil_port_tcp and conseil_sans_tavix give when called directly.
            conseil = "Le port TCP " + std::to_string(port) + " est déjà utilisé par " + mon_nom() + " (pid " +
                      std::to_string(::getpid()) + ").\r\nChoisissez un autre port par LANQUET5_PORT,\r\n";
            break;
        case Panne::InterfaceTenue:
            conseil = "Aucune interface Tavix trouvée :\r\n  COM1 = " + banc.sim.lien() + " : occupé par " + mon_nom() +
                      " (pid " + std::to_string(::getpid()) + ")\r\n  COM2 = /nonexistent/com2 : absent";
            break;
        case Panne::ReponseSansJeton:
            conseil = "Aucune interface Tavix trouvée :\r\n  COM1 = " + banc.sim.lien() +
                      " : a répondu sans TAVIX : ce n'est pas une interface Tavix\r\nNommez le périphérique";
            break;
    }
    // The original text and the advice are concatenated, so the advice must follow the server's
    // own words directly, with nothing between them.
    ASSERT_TRUE(banc.serveur.attend_sortie(std::string(c.texte_d_origine) + conseil)) << banc.serveur.sortie();
    // Polls until the server's main thread sleeps, taken as its wait for Enter; the server must
    // still be alive at that point.
    EXPECT_TRUE(attend([&] { return fil_principal_endormi(banc.serveur.pid()); })) << "ended without Enter";
    ASSERT_TRUE(banc.serveur.en_vie());
    banc.serveur.tape("\n");
    // Only after Enter does the server end, and it must end with its usual code for this fault.
    EXPECT_EQ(banc.serveur.attend_fin(), c.code);
    if (tenu >= 0) ::close(tenu);
    if (autre >= 0) ::close(autre);
}

// Exit code 8 for the bind failure, 6 for both cases where no interface was found.
INSTANTIATE_TEST_SUITE_P(
    Cas, ServeurEnEchec,
    ::testing::Values(CasServeur{"port_pris", Panne::PortPris, "erreur de lien 98\r\n", 8},
                      CasServeur{"interface_tenue", Panne::InterfaceTenue,
                                 "Pas d'tavix, le serveur ne peut pas continuer \r\nValider...\r\n", 6},
                      CasServeur{"reponse_sans_jeton", Panne::ReponseSansJeton,
                                 "Pas d'tavix, le serveur ne peut pas continuer \r\nValider...\r\n", 6}),
    NomDuCas());

// --help and --version print and end at once: no console, no interface
// looked for, no port bound, no wait.
TEST(Informations, AideEtVersionSansServir) {
    struct Cas {
        const char* nom;
        std::vector<std::string> args;
        std::vector<std::string> attendus;
    };
    const std::vector<Cas> cas = {
        {"version", {"--version"}, {std::string("lanquet5 ") + LANQUET5_VERSION_ATTENDUE + "\r\n"}},
        {"aide",
         {"--help"},
         {"Usage : lanquet5 [[n] 1]", "LANQUET5_COM1", "LANQUET5_COM2", "LANQUET5_PORT", "LANQUET5_CONSOLE",
          "/etc/default/lanquet5", "6 aucune interface trouvée", "255 pas de console", "man lanquet5"}},
        {"aide_apres_la_pause", {"50", "--help"}, {"Usage : lanquet5 [[n] 1]"}},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        Serveur s;
        Serveur::Options o;
        o.args = c.args;
        unsigned short port = port_libre();
        // An interface that would answer, so that only --help keeps it from
        // being probed.
        Simulateur sim;
        // A simulator that would answer a probe, so an empty received() below shows no probe was
        // sent rather than nothing to probe.
        ASSERT_TRUE(sim.start(chemin_simulateur()));
        o.env = {{"LANQUET5_COM1", sim.lien()}, {"LANQUET5_PORT", std::to_string(port)}};
        ASSERT_TRUE(s.start(o));
        // Both options end the process with status 0 at once, without waiting for Enter.
        EXPECT_EQ(s.attend_fin(), 0) << s.sortie();
        // Its last words may still be on their way through the terminal.
        ASSERT_TRUE(s.attend_fin_de_sortie());
        const std::string sortie = s.sortie();
        for (const std::string& a : c.attendus) EXPECT_TRUE(contient(sortie, a)) << a << "\n" << sortie;
        // "\x1b[" starts an ANSI control sequence; its absence means nothing was drawn on the
        // console.
        EXPECT_FALSE(contient(sortie, "\x1b[")) << "the console was drawn on";
        EXPECT_EQ(sim.received(), "") << "the interface was probed";
    }
}

}  // namespace
