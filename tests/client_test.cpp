// The lanquet5-client program as a user runs it: against the real server fed
// by the simulated interface, and, for streams the real server cannot be made
// to send (chosen tick counts, a cut packet, a stranger), against a small
// listener on loopback standing for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/clients.h"
#include "banc/processus.h"
#include "banc/reponses.h"
#include "protocole/enregistrement.h"
#include "protocole/paquet.h"
#include "protocole/releves_simules.h"
#include "protocole/voies.h"
#include "tests/support/dossier.h"

namespace {

std::vector<std::string> lignes(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// The client binary with its standard output and error on pipes, read as
// they come so that a test can wait for a line before acting.
class ProgrammeClient {
public:
    // `devant`: a command that runs it, e.g. a shell that first sets a limit.
    explicit ProgrammeClient(const std::vector<std::string>& args, const std::vector<std::string>& devant = {}) {
        Lancement l;
        l.argv = devant;
        l.argv.push_back(LANQUET5_CLIENT_BIN);
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        l.entree = Lancement::nul;
        l.sortie = out[1];
        l.erreurs = err[1];
        pid_ = lance(l);
        ::close(out[1]);
        ::close(err[1]);
        lecteur_ = std::thread([this, o = out[0], e = err[0]] { lit(o, e); });
    }
    ~ProgrammeClient() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            attend_fin();
        }
        if (lecteur_.joinable()) lecteur_.join();
    }

    // Exit status (128 + signal for a signal), -1 on time-out.
    int attend_fin(double timeout_s = 10.0) {
        attend([&] { return status_ >= 0 || pid_ <= 0 || a_fini(pid_, status_); }, timeout_s);
        // Both pipes are at their end once it has gone.
        if (status_ >= 0) attend([&] { return lu(); }, timeout_s);
        return status_;
    }
    bool attend_lignes(size_t n, double timeout_s = 10.0) {
        return attend([&] { return lignes(sortie()).size() >= n; }, timeout_s);
    }
    std::string sortie() {
        std::lock_guard<std::mutex> g(m_);
        return out_;
    }
    std::string erreurs() {
        std::lock_guard<std::mutex> g(m_);
        return err_;
    }
    void signale(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

private:
    bool lu() {
        std::lock_guard<std::mutex> g(m_);
        return fini_;
    }
    void lit(int o, int e) {
        pollfd p[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
        int ouverts = 2;
        char buf[4096];
        while (ouverts > 0) {
            if (::poll(p, 2, -1) < 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].fd < 0 || p[i].revents == 0) continue;
                ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(p[i].fd);
                    p[i].fd = -1;
                    --ouverts;
                    continue;
                }
                std::lock_guard<std::mutex> g(m_);
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            }
        }
        std::lock_guard<std::mutex> g(m_);
        fini_ = true;
    }

    pid_t pid_ = -1;
    int status_ = -1;
    std::thread lecteur_;
    std::mutex m_;
    std::string out_, err_;
    bool fini_ = false;
};

struct Resultat {
    int status;
    std::string out, err;
};

Resultat execute(const std::vector<std::string>& args) {
    ProgrammeClient c(args);
    int st = c.attend_fin();
    return {st, c.sortie(), c.erreurs()};
}

bool chiffres(const std::string& s, const char* permis = "0123456789") {
    return !s.empty() && s.find_first_not_of(permis) == std::string::npos;
}

std::vector<std::string> champs_csv(const std::string& l) {
    std::vector<std::string> champs;
    std::stringstream in(l);
    for (std::string c; std::getline(in, c, ',');) champs.push_back(c);
    if (!l.empty() && l.back() == ',') champs.emplace_back();
    return champs;
}

// The receive times a reader stamps: between two readings of the test's own
// clock taken around the run.
struct Fenetre {
    int64_t avant = maintenant_ms();
    int64_t apres = 0;
    void ferme() { apres = maintenant_ms(); }
    bool contient(const std::string& iso) const {
        const auto t = lis_heure_iso(iso);
        return t && *t >= avant && *t <= apres;
    }
};

// The output with each receive time checked against the window and written
// "HEURE", so that the rest can be compared whole.
std::string heures_masquees(const std::string& sortie, const Fenetre& f) {
    std::string out;
    for (const std::string& l : lignes(sortie)) {
        auto c = champs_csv(l);
        if (c.size() > 1 && c[1] != "heure_utc") {
            EXPECT_TRUE(f.contient(c[1])) << "'" << c[1] << "' in " << l;
            c[1] = "HEURE";
        }
        for (size_t i = 0; i < c.size(); ++i) out += (i ? "," : "") + c[i];
        out += '\n';
    }
    return out;
}

std::string contenu(const std::string& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Nobody called this listener: accept finds its backlog empty.
bool personne_n_a_appele(int ecoute) {
    const int fl = ::fcntl(ecoute, F_GETFL);
    ::fcntl(ecoute, F_SETFL, fl | O_NONBLOCK);
    const int c = ::accept(ecoute, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c < 0;
}

// A line of the plain output: "TICK -|+MS ms" and 13 bytes in two lower-case
// hex digits each, blank-separated. False if it is not of that form.
struct LignePaquet {
    uint32_t tick = 0;
    std::string ecart;
    std::vector<unsigned char> octets;
};
bool lit_ligne(const std::string& l, LignePaquet& p) {
    std::istringstream in(l);
    std::string tick, ms, o;
    if (!(in >> tick >> p.ecart >> ms) || !chiffres(tick) || ms != "ms") return false;
    if (p.ecart != "-" && !(p.ecart[0] == '+' && chiffres(p.ecart.substr(1)))) return false;
    p.tick = static_cast<uint32_t>(std::stoul(tick));
    while (in >> o) {
        if (o.size() != 2 || !chiffres(o, "0123456789abcdef")) return false;
        p.octets.push_back(static_cast<unsigned char>(std::stoul(o, nullptr, 16)));
    }
    return p.octets.size() == 13;
}

class ContreLeServeur : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(banc.demarre());
        ASSERT_TRUE(banc.pret());
    }
    void TearDown() override {
        for (int c : places) ::close(c);
        if (banc.serveur.en_vie()) {
            EXPECT_EQ(banc.arrete(), 0);
        }
    }
    std::vector<std::string> adresse() { return {"127.0.0.1", std::to_string(banc.port)}; }

    Banc banc;
    std::vector<int> places;
};

TEST_F(ContreLeServeur, UneLigneParPaquetAvecSonEcartEtSesOctets) {
    auto a = adresse();
    a.insert(a.end(), {"--count", "6"});
    Resultat r = execute(a);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto l = lignes(r.out);
    ASSERT_EQ(l.size(), 6u) << r.out;

    const IndexReponses reponses(banc.sim.replies());
    long k_prec = -1;
    uint32_t tick_prec = 0;
    for (size_t i = 0; i < l.size(); ++i) {
        LignePaquet p;
        ASSERT_TRUE(lit_ligne(l[i], p)) << "line " << i << ": '" << l[i] << "'";
        const uint32_t tick = p.tick;
        if (i == 0) {
            EXPECT_EQ(p.ecart, "-");
        } else {
            // Modulo 2^32, as the tick count wraps.
            const uint32_t ecart = tick - tick_prec;
            EXPECT_EQ(p.ecart, "+" + std::to_string(ecart)) << l[i];
            // The default cycle is 50 ms; the ticks are the server's own.
            EXPECT_GE(ecart, 40u) << l[i];
        }
        tick_prec = tick;
        // The bytes are those the interface sent, in the order it sent them.
        long k = reponses.k(p.octets.data(), p.octets.size());
        ASSERT_GE(k, 0) << l[i];
        EXPECT_GT(k, k_prec) << l[i];
        k_prec = k;
    }
}

TEST_F(ContreLeServeur, CsvUnEnTetePuisUneRangeeDeNombresParPaquet) {
    // By name: localhost may come as ::1 first, where the server does not listen.
    std::vector<std::string> a{"--csv", "--count=4", "localhost", std::to_string(banc.port)};
    Fenetre fenetre;
    Resultat r = execute(a);
    fenetre.ferme();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto l = lignes(r.out);
    ASSERT_EQ(l.size(), 5u) << r.out;
    EXPECT_EQ(l[0], "tick,heure_utc,ms_since_previous,b0,b1,b2,b3,b4,b5,b6,b7,b8,b9,b10,b11,b12");
    const IndexReponses reponses(banc.sim.replies());
    uint32_t tick_prec = 0;
    int64_t heure_prec = 0;
    for (size_t i = 1; i < l.size(); ++i) {
        const auto champs = champs_csv(l[i]);
        ASSERT_EQ(champs.size(), 16u) << l[i];
        for (size_t j = 0; j < champs.size(); ++j) {
            if (j == 1 || (i == 1 && j == 2)) continue;
            ASSERT_TRUE(chiffres(champs[j])) << l[i];
        }
        // The receive time, by the clock this test reads too, in order.
        ASSERT_TRUE(fenetre.contient(champs[1])) << l[i];
        EXPECT_GE(*lis_heure_iso(champs[1]), heure_prec) << l[i];
        heure_prec = *lis_heure_iso(champs[1]);
        const auto tick = static_cast<uint32_t>(std::stoul(champs[0]));
        EXPECT_EQ(champs[2], i == 1 ? "" : std::to_string(static_cast<uint32_t>(tick - tick_prec))) << l[i];
        tick_prec = tick;
        std::vector<unsigned char> octets;
        for (size_t j = 3; j < 16; ++j) octets.push_back(static_cast<unsigned char>(std::stoul(champs[j])));
        EXPECT_GE(reponses.k(octets.data(), octets.size()), 0) << l[i];
    }
}

TEST_F(ContreLeServeur, ServeurPleinSonTexteDecodeEtUnStatutDEchec) {
    for (int i = 0; i < 20; ++i) {
        int c = connecte(banc.port);
        ASSERT_GE(c, 0);
        places.push_back(c);
        Paquet p;
        ASSERT_TRUE(lit_paquet(c, p)) << "client " << i;
    }
    Resultat r = execute(adresse());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    const std::string acceuil = ("TAVIX (LX2 ou Nomade ou LX4) present sur " + nom_machine()).substr(0, 99);
    // é in UTF-8, the carriage return written out.
    EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nServeur d'Tavix <" + acceuil + ">; Tavix occup\xC3\xA9, rappeler ! \\rl\n"),
              std::string::npos)
        << r.err;
}

TEST_F(ContreLeServeur, LArretDuServeurFinitLeClientEnLeDisant) {
    ProgrammeClient c(adresse());
    ASSERT_TRUE(c.attend_lignes(2)) << c.erreurs();
    ASSERT_EQ(banc.arrete(), 0);
    EXPECT_EQ(c.attend_fin(), 1);
    const size_t n = lignes(c.sortie()).size();
    EXPECT_NE(c.erreurs().find("closed the connection after " + std::to_string(n) + " packets"), std::string::npos)
        << c.erreurs();
}

// A listener on loopback standing for a server: sends `envoi` to its one
// caller, then hangs up, or first waits until the caller has gone.
class FauxServeur {
public:
    FauxServeur(std::string envoi, bool attend_depart) {
        s_ = ecoute(port);
        fil_ = std::thread([this, envoi = std::move(envoi), attend_depart] {
            pollfd p{s_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(delai(10) * 1000)) != 1) return;
            int c = ::accept4(s_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            ::send(c, envoi.data(), envoi.size(), MSG_NOSIGNAL);
            if (attend_depart) attend_fermeture(c);
            ::close(c);
        });
    }
    ~FauxServeur() {
        fil_.join();
        ::close(s_);
    }
    unsigned short port = 0;

private:
    int s_ = -1;
    std::thread fil_;
};

std::string paquet(uint32_t tick, unsigned char k) {
    Paquet p{0, tick, {}};
    for (size_t i = 0; i < releve_len; ++i) p.releve[i] = static_cast<uint8_t>(k + i * 17);
    unsigned char octets[paquet_len];
    encode_paquet(p, octets);
    return std::string(reinterpret_cast<const char*>(octets), paquet_len);
}

struct CasFlux {
    const char* nom;
    std::string envoi;
    std::vector<std::string> options;
    bool attend_depart;  // the stream stays open: only --count can end it
    int status;
    std::string sortie;
    std::string message;  // found in the standard error; empty: none at all
};

class Flux : public ::testing::TestWithParam<CasFlux> {};

TEST_P(Flux, SortieEtStatut) {
    const CasFlux& c = GetParam();
    FauxServeur f(c.envoi, c.attend_depart);
    std::vector<std::string> a = c.options;
    a.insert(a.end(), {"127.0.0.1", std::to_string(f.port)});
    Fenetre fenetre;
    Resultat r = execute(a);
    fenetre.ferme();
    EXPECT_EQ(r.status, c.status) << r.err;
    const bool csv = std::find(a.begin(), a.end(), "--csv") != a.end();
    EXPECT_EQ(csv ? heures_masquees(r.out, fenetre) : r.out, c.sortie);
    if (c.message.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Ticks across the 2^32 wrap, an equal tick, and a fourth packet that --count
// leaves unread while the stream stays open.
const std::string quatre = paquet(0xFFFFFFF0u, 0) + paquet(0x10, 1) + paquet(0x10, 2) + paquet(0x3C, 3);

INSTANTIATE_TEST_SUITE_P(
    Client, Flux,
    ::testing::Values(CasFlux{"Lignes",
                              quatre,
                              {"--count", "3"},
                              true,
                              0,
                              "4294967280       - ms  00 11 22 33 44 55 66 77 88 99 aa bb cc\n"
                              "        16     +32 ms  01 12 23 34 45 56 67 78 89 9a ab bc cd\n"
                              "        16      +0 ms  02 13 24 35 46 57 68 79 8a 9b ac bd ce\n",
                              ""},
                      CasFlux{"Csv",
                              quatre,
                              {"--count", "3", "--csv"},
                              true,
                              0,
                              "tick,heure_utc,ms_since_previous,b0,b1,b2,b3,b4,b5,b6,b7,b8,b9,b10,b11,b12\n"
                              "4294967280,HEURE,,0,17,34,51,68,85,102,119,136,153,170,187,204\n"
                              "16,HEURE,32,1,18,35,52,69,86,103,120,137,154,171,188,205\n"
                              "16,HEURE,0,2,19,36,53,70,87,104,121,138,155,172,189,206\n",
                              ""},
                      // Both byte orders, an offset, a negative factor, a
                      // channel without unit: 6 significant digits in the
                      // lines, 10 in CSV.
                      CasFlux{"Voies",
                              quatre,
                              {"--count", "3", "--voies", LANQUET5_LECTEUR_VOIES},
                              true,
                              0,
                              "4294967280       - ms  00 11 22 33 44 55 66 77 88 99 aa bb cc"
                              "  Num\xC3\xA9ro=0  Tension=4350.5 V  Pression=-4199.79 kPa\n"
                              "        16     +32 ms  01 12 23 34 45 56 67 78 89 9a ab bc cd"
                              "  Num\xC3\xA9ro=1  Tension=4479 V  Pression=-4282.03 kPa\n"
                              "        16      +0 ms  02 13 24 35 46 57 68 79 8a 9b ac bd ce"
                              "  Num\xC3\xA9ro=2  Tension=4607.5 V  Pression=-4364.27 kPa\n",
                              ""},
                      CasFlux{"VoiesCsv",
                              quatre,
                              {"--count", "3", "--csv", "--voies=" LANQUET5_LECTEUR_VOIES},
                              true,
                              0,
                              "tick,heure_utc,ms_since_previous,Num\xC3\xA9ro,Tension (V),Pression (kPa),"
                              "b0,b1,b2,b3,b4,b5,b6,b7,b8,b9,b10,b11,b12\n"
                              "4294967280,HEURE,,0,4350.5,-4199.78625,0,17,34,51,68,85,102,119,136,153,170,187,204\n"
                              "16,HEURE,32,1,4479,-4282.0275,1,18,35,52,69,86,103,120,137,154,171,188,205\n"
                              "16,HEURE,0,2,4607.5,-4364.26875,2,19,36,53,70,87,104,121,138,155,172,189,206\n",
                              ""},
                      CasFlux{
                          "FermeSansRien", "", {}, false, 1, "", "the server closed the connection after 0 packets"},
                      CasFlux{"FermeAvantLeCompte",
                              paquet(7, 9),
                              {"--count", "2"},
                              false,
                              1,
                              "         7       - ms  09 1a 2b 3c 4d 5e 6f 80 91 a2 b3 c4 d5\n",
                              "the server closed the connection after 1 packet\n"},
                      CasFlux{"PaquetCoupe",
                              paquet(7, 9) + paquet(57, 10).substr(0, 7),
                              {},
                              false,
                              1,
                              "         7       - ms  09 1a 2b 3c 4d 5e 6f 80 91 a2 b3 c4 d5\n",
                              "in the middle of a packet (7 of 18 bytes) after 1 packet"},
                      CasFlux{"Decale",
                              paquet(7, 9) + "Serveur d'Tavix",
                              {},
                              false,
                              1,
                              "         7       - ms  09 1a 2b 3c 4d 5e 6f 80 91 a2 b3 c4 d5\n",
                              "out of step"},
                      CasFlux{"Occupe",
                              "Serveur d'Tavix <X \x80\x81>; occup\xE9\r\n\x1b[2J",
                              {},
                              false,
                              3,
                              "",
                              "\nServeur d'Tavix <X \xE2\x82\xAC\\x81>; occup\xC3\xA9\\r\\n\\x1B[2J\n"},
                      CasFlux{"Etranger",
                              "HTTP/1.0 400 Bad Request\r\n",
                              {},
                              false,
                              1,
                              "",
                              "not a lanquet5 server; it sent 26 bytes:\nHTTP/1.0 400 Bad Request\\r\\n\n"}),
    [](const auto& i) { return std::string(i.param.nom); });

struct CasOption {
    std::vector<std::string> args;
    const char* message;
};

class Options : public ::testing::TestWithParam<CasOption> {};

TEST_P(Options, RefuseesAvecUnMessageEtLeStatut2) {
    Resultat r = execute(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    EXPECT_EQ(lignes(r.err).size(), 1u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Client, Options,
    ::testing::Values(CasOption{{"--count"}, "--count needs a value"},
                      CasOption{{"--count", "0"}, "at least 1, not '0'"}, CasOption{{"--count=12x"}, "not '12x'"},
                      CasOption{{"--count", "99999999999999999999999"}, "not '99999999999999999999999'"},
                      CasOption{{"--csv=yes"}, "--csv takes no value"},
                      CasOption{{"--voies"}, "--voies needs a file name"},
                      CasOption{{"--voies="}, "--voies needs a file name"},
                      CasOption{{"--enregistre"}, "--enregistre needs a file name"},
                      CasOption{{"--enregistre", ""}, "--enregistre needs a file name"},
                      CasOption{{"--bavard"}, "unknown option '--bavard'"}, CasOption{{""}, "host name is empty"},
                      CasOption{{"localhost", "0"}, "from 1 to 65535, not '0'"},
                      CasOption{{"localhost", "65536"}, "not '65536'"}, CasOption{{"localhost", "http"}, "not 'http'"},
                      CasOption{{"localhost", "2000", "encore"}, "unexpected argument 'encore'"}));

TEST(Client, AideEtRefusDeConnexion) {
    Resultat aide = execute({"--help"});
    EXPECT_EQ(aide.status, 0);
    EXPECT_EQ(aide.err, "");
    for (const char* mot :
         {"Usage: lanquet5-client", "--csv", "heure_utc", "--voies", "--enregistre", "--count", "Exit status"})
        EXPECT_NE(aide.out.find(mot), std::string::npos) << mot;

    const std::string port = std::to_string(port_libre());
    Resultat r = execute({"127.0.0.1", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot connect to 127.0.0.1 port " + port), std::string::npos) << r.err;
}

// The shipped channels file read against the real server and simulator:
// each value is what the simulator put in that reply (its k from the
// bytes), scaled to volts; the same in the lines and in CSV.
TEST_F(ContreLeServeur, LesVoiesDuSimulateurDecodeesCommeIlLesAMises) {
    std::string erreur;
    const auto voies = charge_voies(LANQUET5_VOIES_SIMULATEUR, erreur);
    ASSERT_TRUE(voies) << erreur;
    ASSERT_EQ(voies->size(), 7u);
    const auto attendu = [](const std::vector<unsigned char>& octets, size_t voie) {
        const int k = indice_simule(octets.data());
        EXPECT_GE(k, 0);
        const Releve r = releve_simule(static_cast<uint32_t>(k));
        if (voie == 0) return static_cast<double>(r[0]);
        const int brut = r[2 * voie - 1] | r[2 * voie] << 8;
        return brut * 5.0 / 4095.0;
    };
    const auto proche = [](double v, double a) { return std::fabs(v - a) <= 1e-6 * std::max(1.0, std::fabs(a)); };

    auto a = adresse();
    a.insert(a.begin(), {"--csv", "--count", "5", "--voies", LANQUET5_VOIES_SIMULATEUR});
    Resultat csv = execute(a);
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto l = lignes(csv.out);
    ASSERT_EQ(l.size(), 6u) << csv.out;
    EXPECT_EQ(l[0],
              "tick,heure_utc,ms_since_previous,Num\xC3\xA9ro,Voie 0 (V),Voie 1 (V),Voie 2 (V),Voie 3 (V),Voie 4 "
              "(V),Voie 5 (V),b0,b1,b2,b3,b4,b5,b6,b7,b8,b9,b10,b11,b12");
    for (size_t i = 1; i < l.size(); ++i) {
        const auto c = champs_csv(l[i]);
        ASSERT_EQ(c.size(), 23u) << l[i];
        std::vector<unsigned char> octets;
        for (size_t j = 10; j < 23; ++j) octets.push_back(static_cast<unsigned char>(std::stoul(c[j])));
        for (size_t v = 0; v < 7; ++v)
            EXPECT_TRUE(proche(std::stod(c[3 + v]), attendu(octets, v))) << (*voies)[v].nom << " in " << l[i];
    }

    a = adresse();
    a.insert(a.begin(), {"--count", "5", "--voies=" LANQUET5_VOIES_SIMULATEUR});
    Resultat texte = execute(a);
    ASSERT_EQ(texte.status, 0) << texte.err;
    for (const std::string& ligne : lignes(texte.out)) {
        // The bytes as without --voies, then "  NOM=VALEUR UNITÉ" per channel.
        const size_t debut = ligne.find("  Num\xC3\xA9ro=");
        ASSERT_NE(debut, std::string::npos) << ligne;
        LignePaquet p;
        ASSERT_TRUE(lit_ligne(ligne.substr(0, debut), p)) << ligne;
        std::string attendue;
        for (size_t v = 0; v < 7; ++v) {
            char valeur[32];
            std::snprintf(valeur, sizeof valeur, "%.6g", attendu(p.octets, v));
            attendue += "  " + (*voies)[v].nom + "=" + valeur + (v == 0 ? "" : " V");
        }
        EXPECT_EQ(ligne.substr(debut), attendue);
    }
}

struct CasVoiesFautives {
    const char* nom;
    const char* texte;   // nullptr: no such file
    const char* raison;  // after "FICHIER" in the message
};

class VoiesFautives : public ::testing::TestWithParam<CasVoiesFautives> {};

// Refused before connecting: the parser's message, naming the file and the
// line, status 2, nothing on the output and no call made.
TEST_P(VoiesFautives, RefuseesAvantDAppeler) {
    const CasVoiesFautives& c = GetParam();
    Dossier d{"client_test"};
    const std::string chemin = c.texte ? d.fichier("classe.voies", c.texte) : d.chemin + "/absent.voies";
    unsigned short port = 0;
    const int s = ecoute(port);
    ASSERT_GE(s, 0);
    Resultat r = execute({"--csv", "--voies", chemin, "127.0.0.1", std::to_string(port)});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("lanquet5-client: ") + chemin + c.raison + "\n");
    EXPECT_TRUE(personne_n_a_appele(s));
    ::close(s);
}

INSTANTIATE_TEST_SUITE_P(
    Client, VoiesFautives,
    ::testing::Values(
        CasVoiesFautives{
            "Octets", "# voies\nA ; 0 ; petit ; 1 ; 0 ; V\nB ; 1-9 ; petit ; 1 ; 0 ; V\n",
            ", ligne 3 : octets \xC2\xAB 1-9 \xC2\xBB : N ou N-M attendus, de 0 \xC3\xA0 12, 4 octets au plus"},
        CasVoiesFautives{"NomPris", "\xEF\xBB\xBFT ; 1 ; gros ; 1 ; 0 ;\r\n\r\nT ; 2 ; gros ; 1 ; 0 ;\r\n",
                         ", ligne 3 : nom \xC2\xAB T \xC2\xBB d\xC3\xA9j\xC3\xA0 pris \xC3\xA0 la ligne 1"},
        CasVoiesFautives{"Vide", "# rien\n", " : aucune voie"},
        CasVoiesFautives{"Absent", nullptr, " : No such file or directory"}),
    [](const auto& i) { return std::string(i.param.nom); });

// The recording holds each packet the client showed, its bytes and its
// receive time the CSV's, and each line is in the file as soon as the packet
// is shown: the file grows while the client runs, and what it holds when
// the server ends the run is whole.
TEST_F(ContreLeServeur, LEnregistrementSuitLaSeancePaquetParPaquet) {
    Dossier d{"client_test"};
    const std::string f = d.chemin + "/seance.lq5";
    auto a = adresse();
    a.insert(a.begin(), {"--csv", "--enregistre", f});
    Fenetre fenetre;
    ProgrammeClient c(a);
    std::string erreur;
    ASSERT_TRUE(attend([&] {
        const auto p = charge_enregistrement(f, erreur);
        return p && p->size() >= 4;
    })) << erreur
        << c.erreurs();
    ASSERT_EQ(banc.arrete(), 0);
    EXPECT_EQ(c.attend_fin(), 1);
    fenetre.ferme();

    const std::string texte = contenu(f);
    EXPECT_EQ(texte.rfind("# lanquet5 enregistrement 1\n", 0), 0u) << texte;
    EXPECT_EQ(texte.back(), '\n');
    const auto paquets = charge_enregistrement(f, erreur);
    ASSERT_TRUE(paquets) << erreur;
    const auto l = lignes(c.sortie());
    ASSERT_EQ(paquets->size() + 1, l.size()) << c.sortie();
    for (size_t i = 0; i < paquets->size(); ++i) {
        const PaquetRecu& p = (*paquets)[i];
        const auto champs = champs_csv(l[i + 1]);
        ASSERT_EQ(champs.size(), 16u);
        EXPECT_EQ(heure_iso(p.heure_ms), champs[1]);
        EXPECT_TRUE(fenetre.contient(champs[1])) << champs[1];
        const Paquet q = decode_paquet(p.octets.data());
        EXPECT_EQ(q.zero, 0);
        EXPECT_EQ(std::to_string(q.tick), champs[0]);
        for (size_t j = 0; j < releve_len; ++j) EXPECT_EQ(std::to_string(q.releve[j]), champs[3 + j]) << i;
    }
}

// Yesterday's recording is not written over by a typo, and a name the
// client cannot create is told before any call; a run that got no packet
// leaves no file behind, so the same command works once the server is up.
TEST(Client, EnregistrementRefuseOuSansTrace) {
    Dossier d{"client_test"};
    unsigned short port = 0;
    const int s = ecoute(port);
    ASSERT_GE(s, 0);
    const std::string hier = d.fichier("hier.lq5", "# lanquet5 enregistrement 1\nprecieux\n");
    const struct {
        std::string chemin, message;
    } refus[] = {{hier, hier + " already exists"}, {d.chemin + "/absent/x.lq5", "cannot create " + d.chemin}};
    for (const auto& c : refus) {
        Resultat r = execute({"--enregistre", c.chemin, "127.0.0.1", std::to_string(port)});
        EXPECT_EQ(r.status, 2) << c.chemin;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(contenu(hier), "# lanquet5 enregistrement 1\nprecieux\n");
    EXPECT_TRUE(personne_n_a_appele(s));
    ::close(s);

    const std::string f = d.chemin + "/nouveau.lq5";
    Resultat r = execute({"--enregistre", f, "127.0.0.1", std::to_string(port_libre())});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(f));
}

// Ctrl-C or a stop signal before the first packet leaves no file behind
// either, so that the same command can be typed again; after one, the
// recording stays with what it holds. The client ends as the signal has it.
TEST(Client, EnregistrementInterrompu) {
    Dossier d{"client_test"};
    for (int sig : {SIGINT, SIGTERM}) {
        for (bool un_paquet : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (un_paquet ? ", after a packet" : ", before any"));
            unsigned short port = 0;
            const int s = ecoute(port);
            ASSERT_GE(s, 0);
            const std::string f = d.chemin + "/" + std::to_string(sig) + (un_paquet ? "-un" : "-aucun") + ".lq5";
            ProgrammeClient c({"--enregistre", f, "127.0.0.1", std::to_string(port)});
            pollfd p{s, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10'000), 1) << c.erreurs();
            const int appel = ::accept(s, nullptr, nullptr);
            ASSERT_GE(appel, 0);
            if (un_paquet) {
                const std::string o = paquet(7, 1);
                ASSERT_EQ(::send(appel, o.data(), o.size(), MSG_NOSIGNAL), static_cast<ssize_t>(o.size()));
                std::string erreur;
                EXPECT_TRUE(attend([&] {
                    const auto lus = charge_enregistrement(f, erreur);
                    return lus && lus->size() == 1;
                }));
            }
            c.signale(sig);
            EXPECT_EQ(c.attend_fin(10), 128 + sig) << c.erreurs();
            EXPECT_EQ(std::filesystem::exists(f), un_paquet);
            ::close(appel);
            ::close(s);
        }
    }
}

// A recording that can no longer be written (here the file-size limit a
// shell sets, a real EFBIG) ends the run with a message and status 1,
// rather than going on as if recorded; what was written stays readable.
TEST_F(ContreLeServeur, UnEnregistrementQuiNePeutPlusEcrireFinitLaSeance) {
    Dossier d{"client_test"};
    const std::string f = d.chemin + "/plein.lq5";
    auto a = adresse();
    a.insert(a.begin(), {"--enregistre", f});
    ProgrammeClient c(a, {"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\""});
    EXPECT_EQ(c.attend_fin(20), 1) << c.erreurs();
    EXPECT_NE(c.erreurs().find("cannot write the recording " + f + " after "), std::string::npos) << c.erreurs();
    std::string erreur;
    const auto paquets = charge_enregistrement(f, erreur);
    ASSERT_TRUE(paquets) << erreur;
    EXPECT_GE(paquets->size(), 1u);
    EXPECT_LE(contenu(f).size(), 1024u);
}

}  // namespace
