// tavix-sim --rejoue: a session recorded by lanquet5-client --enregistre,
// played back as the interface's replies. On its pseudo-terminal, asked by
// hand: the order, the end (silence, or the start again with --boucle), the
// recording's pace read from the simulator's log, the files and options it
// refuses. End to end: a session recorded from the real server, replayed
// through a second real server and recorded again, gives the same replies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/processus.h"
#include "banc/serveur.h"
#include "banc/simulateur.h"
#include "protocole/enregistrement.h"
#include "protocole/paquet.h"
#include "protocole/releves_simules.h"
#include "tests/support/cas.h"
#include "tests/support/dossier.h"

namespace {

// Reply i of these recordings: one the simulator would never send first,
// so that a default reply slipping in stands out.
Releve enregistre(size_t i) { return releve_simule(static_cast<uint32_t>(1000 + 7 * i)); }

// A recording whose packet i came `ms[i]` ms after the first.
std::string enregistrement(const std::vector<int64_t>& ms) {
    std::string texte = debut_enregistrement();
    const int64_t debut = 1'797'000'000'000;  // in 2026
    for (size_t i = 0; i < ms.size(); ++i) {
        PaquetRecu p{debut + ms[i], {}};
        const Releve r = enregistre(i);
        p.octets[1] = static_cast<unsigned char>(i);
        std::copy(r.begin(), r.end(), p.octets.begin() + releve_pos);
        texte += ligne_enregistrement(p);
    }
    return texte;
}

// The simulator on its pty, asked by hand.
class Ligne {
public:
    ~Ligne() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ouvre(const std::vector<std::string>& args) {
        if (!sim.start(chemin_simulateur(), args)) return false;
        fd_ = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return fd_ >= 0;
    }
    bool ecrit(const void* octets, size_t n) { return ::write(fd_, octets, n) == static_cast<ssize_t>(n); }
    // n bytes, or fewer if they do not come in time.
    std::string lit(size_t n) {
        std::string s;
        char buf[64];
        while (s.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(delai(10) * 1000)) != 1) break;
            const ssize_t m = ::read(fd_, buf, std::min(sizeof buf, n - s.size()));
            if (m <= 0) break;
            s.append(buf, static_cast<size_t>(m));
        }
        return s;
    }
    // The replies to the next n requests, each asked once the last came.
    std::vector<Releve> releves(size_t n) {
        std::vector<Releve> out;
        for (size_t i = 0; i < n; ++i) {
            if (!ecrit(tavix_requete, requete_len)) break;
            const std::string s = lit(releve_len);
            if (s.size() != releve_len) break;
            out.emplace_back();
            std::copy(s.begin(), s.end(), out.back().begin());
        }
        return out;
    }

    Simulateur sim;

private:
    int fd_ = -1;
};

const std::string identification = "TAVIX LX4 simule\r";

struct CasOrdre {
    const char* nom;
    size_t paquets;  // in the recording, 20 ms apart
    std::vector<std::string> args;
    std::vector<size_t> attendus;  // the recorded replies the requests get, in order
};

class RejeuOrdre : public ::testing::TestWithParam<CasOrdre> {};

// Each request gets the next recorded reply, none skipped or sent twice;
// after the last, a request gets nothing: the identification reply asked
// right after it is the only thing to come (replies go out in order, so a
// reply to it would come first).
TEST_P(RejeuOrdre, ChaqueDemandeLaReponseSuivante) {
    const CasOrdre& c = GetParam();
    Dossier d{"rejeu_test"};
    std::vector<int64_t> ms;
    for (size_t i = 0; i < c.paquets; ++i) ms.push_back(static_cast<int64_t>(20 * i));
    std::vector<std::string> args = {"--rejoue", d.fichier("seance.lq5", enregistrement(ms))};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ligne ligne;
    ASSERT_TRUE(ligne.ouvre(args));
    const auto r = ligne.releves(c.attendus.size());
    ASSERT_EQ(r.size(), c.attendus.size());
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], enregistre(c.attendus[i])) << "request " << i;
    ASSERT_TRUE(ligne.ecrit(tavix_requete, requete_len));
    ASSERT_TRUE(ligne.ecrit("XERR\r", 5));
    const std::string apres = ligne.lit(identification.size());
    if (std::find(c.args.begin(), c.args.end(), "--boucle") == c.args.end()) {
        EXPECT_EQ(apres, identification);
    } else {
        const Releve suivant = enregistre((c.attendus.back() + 1) % c.paquets);
        EXPECT_EQ(apres, std::string(suivant.begin(), suivant.end()) + identification.substr(0, 4));
    }
}

INSTANTIATE_TEST_SUITE_P(Rejeu, RejeuOrdre,
                         ::testing::Values(CasOrdre{"JusquAuBout", 5, {}, {0, 1, 2, 3, 4}},
                                           CasOrdre{"UnSeul", 1, {"--vitesse", "0.5"}, {0}},
                                           CasOrdre{"EnBoucle", 3, {"--boucle"}, {0, 1, 2, 0, 1, 2, 0, 1}},
                                           CasOrdre{"UnSeulEnBoucle", 1, {"--boucle", "--vitesse=3"}, {0, 0, 0}}),
                         NomDuCas{});

// Each reply goes at its time in the recording, scaled by --vitesse, from
// when the first request came, and not before: read from the simulator's
// log (when each reply's last byte was written, when its request came).
// The hour's gap is cut to 300 ms after the request, so the reply after it
// comes at all. Requests come as soon as the last reply did, always early.
TEST(Rejeu, AuRythmeDeLEnregistrementSansRetenirPlusDe300ms) {
    Dossier d{"rejeu_test"};
    const std::vector<int64_t> ms = {0, 40, 80, 200, 3'600'200, 3'600'240, 3'600'240};
    Ligne ligne;
    ASSERT_TRUE(ligne.ouvre({"--rejoue", d.fichier("seance.lq5", enregistrement(ms)), "--vitesse", "2"}));
    const auto r = ligne.releves(ms.size());
    ASSERT_EQ(r.size(), ms.size());
    std::vector<Simulateur::Reply> log;
    ASSERT_TRUE(attend([&] { return (log = ligne.sim.replies()).size() == ms.size(); }));
    const int64_t debut = static_cast<int64_t>(log[0].request_ns);
    for (size_t i = 0; i < ms.size(); ++i) {
        EXPECT_EQ(r[i], enregistre(i));
        const int64_t demande = static_cast<int64_t>(log[i].request_ns);
        const int64_t du = std::min(debut + ms[i] * 1'000'000 / 2, demande + 300'000'000);
        EXPECT_GE(static_cast<int64_t>(log[i].t_ns), du) << "reply " << i;
    }
}

struct CasRefus {
    const char* nom;
    const char* texte;  // the recording; nullptr: none there
    std::vector<std::string> args;
    const char* message;  // after "tavix-sim: " and the recording's path, or alone when it starts with "--"
};

class RejeuRefus : public ::testing::TestWithParam<CasRefus> {};

// Status 2, the message, and no device printed (so nobody opens one).
TEST_P(RejeuRefus, SortAvecDeuxEtLeMessage) {
    const CasRefus& c = GetParam();
    Dossier d{"rejeu_test"};
    const std::string f = c.texte ? d.fichier("seance.lq5", c.texte) : d.chemin + "/absente.lq5";
    std::vector<std::string> args = {chemin_simulateur(), "--rejoue", f};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args.size() == 2 && c.args[0] == "--sans-rejoue") args = {chemin_simulateur(), c.args[1]};
    const std::string erreurs = d.chemin + "/erreurs", sortie = d.chemin + "/sortie";
    const std::string commande = "exec \"$@\" >" + sortie + " 2>" + erreurs;
    std::vector<std::string> argv = {"/bin/sh", "-c", commande, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    Lancement l;
    l.argv = argv;
    const pid_t pid = lance(l);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(attend_sortie_de(pid, delai(10)), 2);
    std::ifstream e(erreurs), s(sortie);
    const std::string err((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    const std::string out((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out, "");
    const std::string attendu = std::string(c.message).rfind("--", 0) == 0 ? c.message : f + c.message;
    EXPECT_NE(err.find("tavix-sim: " + attendu), std::string::npos) << err;
}

const char entete[] = "# lanquet5 enregistrement 1\n";

INSTANTIATE_TEST_SUITE_P(
    Rejeu, RejeuRefus,
    ::testing::Values(
        CasRefus{"LigneFautive",
                 "# lanquet5 enregistrement 1\n2026-12-13T08:05:01.123Z 000000000000e80300000000000000000000\n"
                 "2026-12-13T08:05:01.173Z 00e803\n",
                 {},
                 ", ligne 3 : 36 chiffres hexad\xC3\xA9"
                 "cimaux attendus apr\xC3\xA8s l'heure"},
        CasRefus{"PasUnEnregistrement", "tick,heure_utc\n", {}, ", ligne 1 : pas un enregistrement de lanquet5"},
        CasRefus{"SansPaquet", entete, {}, " holds no packet to replay"}, CasRefus{"Vide", "", {}, " : fichier vide"},
        CasRefus{"Absente", nullptr, {}, " : No such file or directory"},
        CasRefus{
            "AvecGarbage", entete, {"--garbage"}, "--rejoue sends the recorded replies: it does not go with --garbage"},
        CasRefus{"AvecVoie",
                 entete,
                 {"--voie", "0=sinus"},
                 "--rejoue sends the recorded replies: it does not go with --voie"},
        CasRefus{"AvecPeriodeNominale",
                 entete,
                 {"--periode-nominale", "20"},
                 "--rejoue sends the recorded replies: it does not go with --periode-nominale"},
        CasRefus{"VitesseNulle", entete, {"--vitesse", "0"}, "--vitesse 0 is out of range: above 0 and at most 1000"},
        CasRefus{"VitesseEnMots", entete, {"--vitesse=vite"}, "--vitesse needs a decimal number (with a point)"},
        CasRefus{"BoucleAvecValeur", entete, {"--boucle=1"}, "--boucle takes no value"},
        CasRefus{"VitesseSansRejeu", nullptr, {"--sans-rejoue", "--vitesse=2"}, "--vitesse needs --rejoue"},
        CasRefus{"BoucleSansRejeu", nullptr, {"--sans-rejoue", "--boucle"}, "--boucle needs --rejoue"}),
    NomDuCas{});

// lanquet5-client --enregistre, run to its --count; its exit status.
int enregistre_seance(unsigned short port, const std::string& fichier, int paquets, pid_t* pid = nullptr) {
    Lancement l;
    l.argv = {LANQUET5_CLIENT_BIN, "--enregistre",      fichier, "--count", std::to_string(paquets),
              "127.0.0.1",         std::to_string(port)};
    l.sortie = Lancement::nul;
    const pid_t p = lance(l);
    if (pid) *pid = p;
    return pid ? 0 : attend_sortie_de(p, delai(30));
}

struct CasVitesse {
    const char* nom;
    const char* vitesse;
};

class RejeuDeBoutEnBout : public ::testing::TestWithParam<CasVitesse> {};

// A session recorded from the real server and simulator, replayed by a
// second simulator through a second real server and recorded again: the
// same replies in the same order (the ticks and times are the second
// server's). The second server cycles every 10 ms, far faster than the
// recording (100 ms), so the replies wait for their time: never before it
// (the simulator's log), and at 4 times the speed the replay is over well
// within the time the session took.
TEST_P(RejeuDeBoutEnBout, LesMemesReponsesDansLeMemeOrdre) {
    const double vitesse = std::atof(GetParam().vitesse);
    constexpr int paquets = 40;
    Dossier d{"rejeu_test"};
    const std::string premier = d.chemin + "/premier.lq5", second = d.chemin + "/second.lq5";
    std::string erreur;
    std::vector<PaquetRecu> a;
    {
        // A slow first server: at 4 times its pace the replay must be over
        // in a fraction of the session's time, a margin no stall of a loaded
        // machine eats up.
        Banc banc;
        ASSERT_TRUE(banc.demarre({"100"}));
        ASSERT_TRUE(banc.pret());
        ASSERT_EQ(enregistre_seance(banc.port, premier, paquets), 0);
        const auto p = charge_enregistrement(premier, erreur);
        ASSERT_TRUE(p) << erreur;
        a = *p;
        EXPECT_EQ(banc.arrete(), 0);
    }
    ASSERT_EQ(a.size(), static_cast<size_t>(paquets));

    // Held until the client is in, so that it gets the first reply too.
    Banc banc;
    ASSERT_TRUE(banc.demarre({"10"}, {"--rejoue", premier, "--vitesse", GetParam().vitesse, "--hold"}));
    ASSERT_TRUE(banc.pret());
    pid_t client = -1;
    enregistre_seance(banc.port, second, paquets, &client);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(banc.attend_statut(1));
    ::kill(banc.sim.pid(), SIGUSR1);
    ASSERT_EQ(attend_sortie_de(client, delai(30)), 0);
    const auto b = charge_enregistrement(second, erreur);
    ASSERT_TRUE(b) << erreur;
    ASSERT_EQ(b->size(), a.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_TRUE(
            std::equal(a[i].octets.begin() + releve_pos, a[i].octets.end(), (*b)[i].octets.begin() + releve_pos))
            << "packet " << i;

    std::vector<Simulateur::Reply> log;
    ASSERT_TRUE(attend([&] { return (log = banc.sim.replies()).size() >= a.size(); }));
    const int64_t debut = static_cast<int64_t>(log[0].request_ns);
    for (size_t i = 0; i < a.size(); ++i) {
        const auto ms = static_cast<double>(a[i].heure_ms - a[0].heure_ms) / vitesse;
        const int64_t du =
            std::min(debut + static_cast<int64_t>(ms * 1e6), static_cast<int64_t>(log[i].request_ns) + 300'000'000);
        EXPECT_GE(static_cast<int64_t>(log[i].t_ns), du) << "reply " << i;
    }
    if (vitesse > 1) {
        const double seance_s = static_cast<double>(a.back().heure_ms - a.front().heure_ms) / 1000;
        const double rejeu_s = static_cast<double>(static_cast<int64_t>(log[a.size() - 1].t_ns) - debut) / 1e9;
        EXPECT_LT(rejeu_s, delai(seance_s)) << "the session took " << seance_s << " s";
    }
    EXPECT_EQ(banc.arrete(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rejeu, RejeuDeBoutEnBout,
                         ::testing::Values(CasVitesse{"AuRythme", "1"}, CasVitesse{"QuatreFoisPlusVite", "4"}),
                         NomDuCas{});

}  // namespace
