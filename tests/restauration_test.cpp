// However the server ends, the terminal is left in its own colours and modes:
// the restore is the last sequence written, and nothing of any thread comes
// after it. Ended many times, under the real terminal, with clients served
// and the verbose trace on so that the measurement thread writes every cycle
// up to the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/clients.h"
#include "banc/processus.h"
#include "console/ecran.h"
#include "console/wind.h"
#include "platform/console.h"
#include "platform/operator_input.h"
#include "platform/text_output.h"
#include "tests/support/cas.h"

namespace {

constexpr char restauration[] = "\x1b[0m";

// The colour (SGR) and mode sequences of the output, in order.
std::vector<std::string> sequences_d_etat(const std::string& s) {
    std::vector<std::string> v;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] != '\x1b' || s[i + 1] != '[') continue;
        size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
        if (j == s.size()) break;
        if (s[j] == 'm' || s[j] == 'h' || s[j] == 'l') v.push_back(s.substr(i, j + 1 - i));
        i = j;
    }
    return v;
}

// Checks the bytes that reached the terminal.
void rendu(const std::string& s) {
    const std::vector<std::string> seq = sequences_d_etat(s);
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.back(), restauration) << "the terminal was left in " << ::testing::PrintToString(seq.back());
    const size_t r = s.rfind(restauration);
    ASSERT_NE(r, std::string::npos);
    const std::string apres = s.substr(r + sizeof restauration - 1);
    EXPECT_TRUE(apres.empty()) << apres.size() << " bytes written after the restore, starting "
                               << ::testing::PrintToString(apres.substr(0, 120));
}

enum class Fin { Operateur, Signal, DeuxSignaux, SignalAuDemarrage, SansInterface, PortPris };

struct CasFin {
    const char* nom;
    Fin fin;
    int sig;
    int fois;
};

class TerminalRendu : public ::testing::TestWithParam<CasFin> {};

TEST_P(TerminalRendu, LaRestaurationEstLaDerniereEcriture) {
    const CasFin& c = GetParam();
    for (int n = 0; n < c.fois; ++n) {
        SCOPED_TRACE("run " + std::to_string(n));
        unsigned short pris = 0;
        const int autre = c.fin == Fin::PortPris ? ecoute(pris, true) : -1;
        Banc banc;
        std::vector<std::pair<std::string, std::string>> env;
        if (autre >= 0) env.push_back({"LANQUET5_PORT", std::to_string(pris)});
        std::vector<std::string> sim;
        if (c.fin == Fin::SansInterface || c.fin == Fin::SignalAuDemarrage) sim = {"--no-id"};
        // No pause and the trace on: the measurement thread writes all the time.
        ASSERT_TRUE(banc.demarre({"0", "1"}, sim, env));
        std::vector<int> clients;
        int attendu = 0;
        switch (c.fin) {
            case Fin::Operateur:
            case Fin::Signal:
            case Fin::DeuxSignaux:
                ASSERT_TRUE(banc.pret());
                for (int i = 0; i < 3; ++i) clients.push_back(client_servi(banc.port));
                for (int fd : clients) ASSERT_GE(fd, 0);
                if (c.fin == Fin::Operateur)
                    banc.serveur.tape("fin\n");
                else
                    banc.serveur.signal(c.sig);
                ASSERT_TRUE(banc.serveur.attend_sortie("c'est fini, valider")) << banc.serveur.ecran().dump();
                if (c.fin == Fin::DeuxSignaux) {
                    ASSERT_TRUE(attend([&] { return fil_principal_endormi(banc.serveur.pid()); }));
                    banc.serveur.signal(c.sig);
                } else {
                    banc.serveur.tape("\n");
                }
                break;
            case Fin::SignalAuDemarrage:
                ASSERT_TRUE(banc.serveur.attend_sortie("Valider..."));
                banc.serveur.signal(c.sig);
                attendu = 128 + c.sig;
                break;
            case Fin::SansInterface:
            case Fin::PortPris:
                ASSERT_TRUE(banc.serveur.attend_sortie("/etc/default/lanquet5.\r\n"));
                banc.serveur.tape("\n");
                attendu = c.fin == Fin::PortPris ? 8 : 6;
                break;
        }
        EXPECT_EQ(banc.serveur.attend_fin(), attendu);
        ASSERT_TRUE(banc.serveur.attend_fin_de_sortie());
        rendu(banc.serveur.sortie());
        for (int fd : clients) ::close(fd);
        if (autre >= 0) ::close(autre);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cas, TerminalRendu,
    ::testing::Values(CasFin{"fin", Fin::Operateur, 0, 12}, CasFin{"sigterm", Fin::Signal, SIGTERM, 6},
                      CasFin{"sighup", Fin::Signal, SIGHUP, 6}, CasFin{"sigint", Fin::Signal, SIGINT, 6},
                      CasFin{"deux_sigterm", Fin::DeuxSignaux, SIGTERM, 3},
                      CasFin{"sigterm_au_demarrage", Fin::SignalAuDemarrage, SIGTERM, 3},
                      CasFin{"sans_interface", Fin::SansInterface, 0, 3}, CasFin{"port_pris", Fin::PortPris, 0, 3}),
    NomDuCas());

// The console's side of it in this process, on a pty of the test's: a
// thread that goes on writing in the band's colours after the restore.
struct PtyLu {
    int maitre = -1;
    std::string esclave;
    std::string lu;
    bool ouvre() {
        maitre = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (maitre < 0 || ::grantpt(maitre) != 0 || ::unlockpt(maitre) != 0) return false;
        esclave = ::ptsname(maitre);
        return true;
    }
    // Until every side of the terminal has closed.
    void lit_tout() {
        char buf[4096];
        for (ssize_t n; (n = ::read(maitre, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) lu.append(buf, static_cast<size_t>(n));
    }
    ~PtyLu() {
        if (maitre >= 0) ::close(maitre);
    }
};

void attend_au_moins(const std::atomic<int>& n, int combien) {
    ASSERT_TRUE(attend([&] { return n.load() >= combien; })) << n.load();
}

TEST(Restauration, UnFilQuiEcritEncoreNAtteintPlusLeTerminal) {
    PtyLu pty;
    ASSERT_TRUE(pty.ouvre());
    hConsole = console_open(pty.esclave.c_str());
    ASSERT_NE(hConsole, INVALID_CONSOLE);
    std::thread lecteur([&] { pty.lit_tout(); });
    std::atomic<bool> arrete{false};
    std::atomic<int> ecrits{0};
    // The measurement thread's kind: band texts and plain output, in colours.
    std::thread ecrivain([&] {
        output_never_waits();
        while (!arrete.load()) {
            coordm.affiche("tavix ", 6);
            out_printf(" 1 taches ");
            ecran_rattrape();
            ecrits.fetch_add(1);
        }
    });
    attend_au_moins(ecrits, 100);
    console_restore();
    const int au_moment = ecrits.load();
    attend_au_moins(ecrits, au_moment + 200);
    arrete.store(true);
    ecrivain.join();
    ::close(hConsole);
    lecteur.join();
    rendu(pty.lu);
}

// A crash's handler puts the colours back while the other threads still run,
// and another handler (a sanitizer's) may take its time before the end.
std::atomic<int> ecrits_enfant{0};
extern "C" void gestionnaire_lent(int) {
    // Until the writer has tried many more writes, within a bound.
    const int depart = ecrits_enfant.load();
    for (int i = 0; i < 5000 && ecrits_enfant.load() < depart + 200; ++i) {
        timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
}

TEST(Restauration, ApresLeGestionnaireDUnPlantageRienNeSuit) {
    PtyLu pty;
    ASSERT_TRUE(pty.ouvre());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit sans_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &sans_core);
        ::signal(SIGQUIT, gestionnaire_lent);
        signals_install();
        hConsole = console_open(pty.esclave.c_str());
        if (hConsole == INVALID_CONSOLE) ::_exit(99);
        std::thread([] {
            output_never_waits();
            for (;;) {
                coordm.affiche("tavix ", 6);
                out_printf(" 1 taches ");
                ecrits_enfant.fetch_add(1);
            }
        }).detach();
        while (ecrits_enfant.load() < 100) ::usleep(1000);
        ::raise(SIGQUIT);
        ::_exit(98);
    }
    pty.lit_tout();
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGQUIT);
    rendu(pty.lu);
}

}  // namespace
