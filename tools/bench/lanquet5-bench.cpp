// lanquet5-bench: how close the server comes to what the serial line allows,
// with twenty clients on loopback and the simulated interface paced at the
// real line rate. Prints a table and writes the figures as JSON. Run by hand
// (cmake --build build --target bench); nothing here is asserted, since the
// machines it runs on are shared and noisy.
//
// Where the floor of the cycle lies. The server writes the 21-byte request,
// sleeps dtsleep, then reads the 13-byte reply and sends it to every client.
// The write returns as soon as the bytes are queued (there is no drain), so
// the request travels while the server sleeps. The simulated interface takes
// a request as arrived 21 byte times after its first byte reached it (24.06 ms
// at 9600 baud, 11 bit times a byte), and only then sends the reply, one byte
// every 1.146 ms (14.90 ms). So on this line the cycle cannot be shorter than
//     max(dtsleep, 24.06 + 14.90 + interface latency)
// and is not request time + dtsleep. With dtsleep under 38.96 ms the server
// is blocked in its read when the last byte comes, so the cycle is the line
// time plus the latencies; above it the reply is already waiting when the
// sleep ends, and the cycle is dtsleep plus how late the sleep ends plus the
// read and the fan-out. (On a real port whose driver made write() wait for
// the bytes to leave, it would be 24.06 + max(dtsleep, 14.90 + latency).)
//
// The interface's latency is not the server's: it is measured by a loop in
// this program that does nothing but what the server must (write the
// request, block in a read of the reply, write the next request at once) on
// a simulator of its own. Its period is the floor for dtsleep under the line
// time; the server's overhead is its period less that floor.
//
// Receipt times are taken twice: by the kernel when each client's segment
// arrives (SO_TIMESTAMPNS, on CLOCK_REALTIME, brought to CLOCK_MONOTONIC by
// an offset sampled around each run), which is what the server did, and by
// this program when its read returns, which adds its own wake-ups: one
// thread reads all twenty sockets, as twenty clients on two cores would be
// no fairer a witness.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "banc/clients.h"
#include "banc/lecteur.h"
#include "banc/processus.h"
#include "banc/reponses.h"
#include "banc/serveur.h"
#include "banc/simulateur.h"
#include "pannes.h"
#include "protocole/paquet.h"
#include "rapport.h"

namespace {

constexpr const char* prog = "lanquet5-bench";
constexpr int nb_clients = 20;
constexpr double octet_ms = 11.0 * 1000.0 / 9600.0;  // 8N2: 11 bit times
constexpr double requete_ms = requete_len * octet_ms;
constexpr double reponse_ms = releve_len * octet_ms;
constexpr double ligne_ms = requete_ms + reponse_ms;

// Goals, shown beside the results.
constexpr double but_surcout_median_ms = 0.2;
constexpr double but_ecart_p99_ms = 0.5;
constexpr double but_cpu_pct = 1.0;
constexpr double but_memoire_mib = 4.0;

// Where each party runs. On two cores or more: the simulated interface on
// CPU 0 at a real-time priority, as hardware that is never late would be,
// this program there too, and the program under test alone on CPU 1. Left
// free to migrate, the server's real-time measurement thread preempts the
// simulator between its write of the last reply byte and its reading of the
// clock, and the latency from that byte comes out negative.
bool placer = true;
int placements_rates = 0;
// The server measured; empty for the one built beside the bench.
std::string serveur_teste;

void place(pid_t tid, int cpu, int fifo) {
    if (!placer) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(tid, sizeof set, &set) != 0) ++placements_rates;
    if (fifo > 0) {
        sched_param p{};
        p.sched_priority = fifo;
        if (sched_setscheduler(tid, SCHED_FIFO, &p) != 0) ++placements_rates;
    }
}

// The CPU time from the scheduler's own count, in nanoseconds rather than
// the clock ticks of temps_cpu: the first field of each thread's schedstat.
double temps_cpu_precis_s(pid_t pid) {
    std::error_code ec;
    double total = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(t.path() / "schedstat");
        unsigned long long ns = 0;
        if (f >> ns) total += ns / 1e9;
    }
    return ec ? NAN : total;
}

// A "Vm...:" line of /proc/PID/status, in KiB.
long statut_kib(pid_t pid, const std::string& cle) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(f, l);)
        if (l.rfind(cle, 0) == 0) return std::atol(l.c_str() + cle.size());
    return -1;
}

// Connects as soon as something listens; the time of the first success.
int connecte_des_que_possible(unsigned short port, double timeout_s, int64_t& quand) {
    const int64_t fin = monotone_ns() + static_cast<int64_t>(timeout_s * 1e9);
    while (monotone_ns() < fin) {
        int fd = connecte_une_fois(port);
        if (fd >= 0) {
            quand = monotone_ns();
            return fd;
        }
        usleep(200);
    }
    return -1;
}

// A connection that ends ends the run, with a word of why.
void fin_client(int client, int erreur) {
    std::fprintf(stderr, "%s: client %d: %s\n", prog, client,
                 erreur == 0 ? "connection closed" : std::strerror(erreur));
}

std::string cle(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// One reply as the clients got it.
struct Cycle {
    std::vector<int64_t> t_noyau, t_banc;
    int nb = 0;
    Cycle() : t_noyau(nb_clients, 0), t_banc(nb_clients, 0) {}
};

struct Resultats {
    std::string nom;
    int dtsleep = -1;  // -1: not the server
    double plancher_ms = NAN;
    Stats periode, periode_sim, surcout;
    Stats ecart_noyau, ecart_banc, latence_noyau, latence_banc;
    size_t cycles = 0, perdus = 0, incomplets = 0;
    double cpu_pct = NAN, cpu_pct_total = NAN, cpu_pct_precis = NAN;
    double hwm_mib = NAN;
    double ecoute_ms = NAN, fin_ms = NAN;
    int statut_sortie = -1;
    size_t tampons_noyau_absents = 0;
    Stats lecture;  // kernel stamp to the read that returned it
    double lecture_min = NAN;
    double derive_us = NAN;  // how far REALTIME - MONOTONIC moved over the run
    std::string note;
};

// The twenty clients' receipts matched to the simulator's replies by their
// bytes (byte 0 is k modulo 256 and the channels run on k, so 13 bytes name
// one reply among thousands).
void analyse(Resultats& r, const std::map<std::string, Cycle>& vus, const std::vector<Simulateur::Reply>& reponses,
             double plancher_ms) {
    std::map<uint32_t, std::pair<int64_t, const Cycle*>> par_k;
    const IndexReponses index(reponses);
    std::vector<double> ecn, ecb, lan, lab;
    for (const auto& [octets, c] : vus) {
        const Simulateur::Reply* rep = index.cherche(reinterpret_cast<const uint8_t*>(octets.data()), octets.size());
        if (!rep) continue;
        if (c.nb < nb_clients) {
            ++r.incomplets;
            continue;
        }
        const int64_t t_rep = static_cast<int64_t>(rep->t_ns);
        par_k[rep->k] = {t_rep, &c};
        auto [mnn, mxn] = std::minmax_element(c.t_noyau.begin(), c.t_noyau.end());
        auto [mnb, mxb] = std::minmax_element(c.t_banc.begin(), c.t_banc.end());
        if (*mnn > 0) {
            ecn.push_back((*mxn - *mnn) / 1e6);
            lan.push_back((*mxn - t_rep) / 1e6);
        } else {
            ++r.tampons_noyau_absents;
        }
        ecb.push_back((*mxb - *mnb) / 1e6);
        lab.push_back((*mxb - t_rep) / 1e6);
    }
    std::vector<double> per, per_sim, sur;
    if (!par_k.empty()) {
        const uint32_t k0 = par_k.begin()->first, k1 = par_k.rbegin()->first;
        r.cycles = par_k.size();
        r.perdus = (k1 - k0 + 1) - par_k.size();
        for (auto it = par_k.begin(); std::next(it) != par_k.end(); ++it) {
            auto nx = std::next(it);
            if (nx->first != it->first + 1) continue;
            const Cycle& a = *it->second.second;
            const Cycle& b = *nx->second.second;
            int64_t ta = *std::min_element(a.t_noyau.begin(), a.t_noyau.end());
            int64_t tb = *std::min_element(b.t_noyau.begin(), b.t_noyau.end());
            if (ta == 0 || tb == 0) {
                ta = *std::min_element(a.t_banc.begin(), a.t_banc.end());
                tb = *std::min_element(b.t_banc.begin(), b.t_banc.end());
            }
            per.push_back((tb - ta) / 1e6);
            per_sim.push_back((nx->second.first - it->second.first) / 1e6);
            sur.push_back((tb - ta) / 1e6 - plancher_ms);
        }
    }
    r.plancher_ms = plancher_ms;
    r.periode = stats(per);
    r.periode_sim = stats(per_sim);
    r.surcout = stats(sur);
    r.ecart_noyau = stats(ecn);
    r.ecart_banc = stats(ecb);
    r.latence_noyau = stats(lan);
    r.latence_banc = stats(lab);
}

// The floor for dtsleep under the line time: a loop that only writes the
// request, blocks reading the reply, and writes again, on the same kind of
// simulator. Its period less the line time is the interface's own latency.
struct Etalon {
    Stats periode, latence_sim, livraison;
    bool ok = false;
};
void boucle_ideale(Simulateur& sim, int cycles, Etalon& e);

Etalon etalonne(int cycles) {
    Etalon e;
    Simulateur sim;
    if (!sim.start(chemin_simulateur(), {"--pace"})) return e;
    place(sim.pid(), 0, 2);
    std::thread([&] {
        // Placed as the server's measurement thread is.
        place(0, 1, 1);
        boucle_ideale(sim, cycles, e);
    }).join();
    return e;
}

void boucle_ideale(Simulateur& sim, int cycles, Etalon& e) {
    int fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD | CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    std::vector<int64_t> ecrit;
    std::vector<int64_t> lu;
    for (int i = 0; i < cycles + 3; ++i) {
        ecrit.push_back(monotone_ns());
        if (write(fd, tavix_requete, sizeof tavix_requete) != sizeof tavix_requete) break;
        unsigned char b[releve_len];
        size_t n = 0;
        while (n < sizeof b) {
            ssize_t k = read(fd, b + n, sizeof b - n);
            if (k <= 0) break;
            n += static_cast<size_t>(k);
        }
        if (n != sizeof b) break;
        lu.push_back(monotone_ns());
    }
    close(fd);
    sim.stop();
    const auto rep = sim.replies();
    std::vector<double> per, lat, liv;
    // The first three warm up.
    for (size_t i = 3; i < lu.size() && i < rep.size(); ++i) {
        if (i + 1 < ecrit.size()) per.push_back((ecrit[i + 1] - ecrit[i]) / 1e6);
        lat.push_back((static_cast<int64_t>(rep[i].t_ns) - ecrit[i]) / 1e6 - ligne_ms);
        liv.push_back((lu[i] - static_cast<int64_t>(rep[i].t_ns)) / 1e6);
    }
    e.periode = stats(per);
    e.latence_sim = stats(lat);
    e.livraison = stats(liv);
    e.ok = !per.empty();
}

Resultats mesure_serveur(int dtsleep, int cycles, double plancher_ms) {
    Resultats r;
    r.nom = "dt " + std::to_string(dtsleep);
    r.dtsleep = dtsleep;
    Simulateur sim;
    if (!sim.start(chemin_simulateur(), {"--pace"})) {
        r.note = "the simulator did not start";
        return r;
    }
    place(sim.pid(), 0, 2);
    const unsigned short port = port_libre();
    Serveur srv;
    Serveur::Options o;
    o.programme = serveur_teste;
    o.args = {std::to_string(dtsleep)};
    o.env = {
        {"LANQUET5_COM1", sim.path()}, {"LANQUET5_COM2", "/nonexistent/com2"}, {"LANQUET5_PORT", std::to_string(port)}};
    const int64_t t_exec = monotone_ns();
    if (!srv.start(o)) {
        r.note = "the server did not start";
        return r;
    }
    // Still one thread: those it starts later inherit the CPU.
    place(srv.pid(), 1, 0);
    int64_t t_ecoute = 0;
    std::vector<int> fds;
    int premier = connecte_des_que_possible(port, 20, t_ecoute);
    if (premier < 0) {
        r.note = "the server never listened";
        return r;
    }
    r.ecoute_ms = (t_ecoute - t_exec) / 1e6;
    fds.push_back(premier);
    while (fds.size() < nb_clients) {
        int fd = connecte_une_fois(port);
        if (fd < 0) {
            r.note = "a client could not connect";
            for (int f : fds) close(f);
            return r;
        }
        fds.push_back(fd);
    }
    LecteurTrames lecteur(paquet_len, true);
    for (int fd : fds) lecteur.ajoute(fd);

    // Until every client has had a few packets: all are in the table.
    std::vector<int> par_client(nb_clients, 0);
    bool bon = lecteur.lit(
        monotone_ns() + 20'000'000'000, [&] { return *std::min_element(par_client.begin(), par_client.end()) >= 3; },
        [&](const LecteurTrames::Trame& t) { ++par_client[static_cast<size_t>(t.client)]; }, fin_client);
    if (!bon) {
        r.note = "the clients did not all receive packets";
        return r;
    }

    std::map<std::string, Cycle> vus;
    int du_premier = 0;
    bool format_ok = true;
    const double cpu0 = temps_cpu(srv.pid());
    const double cpu0p = temps_cpu_precis_s(srv.pid());
    const int64_t w0 = monotone_ns();
    lecteur.recale();
    const double cycle_ms = std::max<double>(dtsleep, ligne_ms);
    bon = lecteur.lit(
        monotone_ns() + static_cast<int64_t>(cycles * cycle_ms * 3e6) + 10'000'000'000,
        [&] { return du_premier >= cycles; },
        [&](const LecteurTrames::Trame& t) {
            const Paquet p = decode_paquet(t.octets);
            if (!ouvre_un_paquet(p.zero)) format_ok = false;
            Cycle& c = vus[cle(p.releve.data(), releve_len)];
            c.t_noyau[static_cast<size_t>(t.client)] = t.t_noyau;
            c.t_banc[static_cast<size_t>(t.client)] = t.t_lu;
            ++c.nb;
            if (t.client == 0) ++du_premier;
        },
        fin_client);
    // The last packet's copies to the other clients.
    lecteur.lit(
        monotone_ns() + 1'000'000'000,
        [&] { return std::all_of(vus.begin(), vus.end(), [](auto& v) { return v.second.nb == nb_clients; }); },
        [&](const LecteurTrames::Trame& t) {
            auto it = vus.find(cle(decode_paquet(t.octets).releve.data(), releve_len));
            if (it == vus.end()) return;
            it->second.t_noyau[static_cast<size_t>(t.client)] = t.t_noyau;
            it->second.t_banc[static_cast<size_t>(t.client)] = t.t_lu;
            ++it->second.nb;
        },
        fin_client);
    const int64_t w1 = monotone_ns();
    const double cpu1 = temps_cpu(srv.pid());
    r.cpu_pct_precis = 100.0 * (temps_cpu_precis_s(srv.pid()) - cpu0p) / ((w1 - w0) / 1e9);
    r.derive_us = lecteur.recale() / 1e3;
    r.lecture = stats(lecteur.lecture());
    if (!lecteur.lecture().empty())
        r.lecture_min = *std::min_element(lecteur.lecture().begin(), lecteur.lecture().end());
    r.cpu_pct = 100.0 * (cpu1 - cpu0) / ((w1 - w0) / 1e9);
    r.cpu_pct_total = 100.0 * cpu1 / ((w1 - t_exec) / 1e9);
    r.hwm_mib = statut_kib(srv.pid(), "VmHWM:") / 1024.0;
    if (!bon) r.note = "the run ended early";
    if (!format_ok) r.note += (r.note.empty() ? "" : "; ") + std::string("a packet did not start with 00");

    const int64_t t_fin = monotone_ns();
    srv.tape("fin\n");
    if (srv.attend_sortie("c'est fini, valider", 30)) r.fin_ms = (monotone_ns() - t_fin) / 1e6;
    srv.tape("\n");
    r.statut_sortie = srv.attend_fin(15);
    sim.stop();
    analyse(r, vus, sim.replies(), plancher_ms);
    return r;
}

// ser2net sharing one simulated device among twenty connections; the first
// connection polls, writing the next request as soon as it has the reply,
// as the server does with dtsleep 0.
Resultats mesure_ser2net(const std::string& binaire, int cycles, double plancher_ms, bool chardelay) {
    Resultats r;
    r.nom = chardelay ? "ser2net" : "s2n tuned";
    Simulateur sim;
    if (!sim.start(chemin_simulateur(), {"--pace"})) {
        r.note = "the simulator did not start";
        return r;
    }
    place(sim.pid(), 0, 2);
    std::error_code ec;
    std::string dir = (std::filesystem::temp_directory_path(ec) / "lanquet5-bench.XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        r.note = "no temporary directory";
        return r;
    }
    const unsigned short port = port_libre();
    const std::string conf = dir + "/ser2net.yaml";
    {
        std::ofstream f(conf);
        f << "connection: &bench\n"
          // Tuned, it sends each byte at once with Nagle's algorithm off, as
          // the server does with its packets; one-byte segments under Nagle
          // wait for delayed acknowledgements, tens of milliseconds.
          << "  accepter: " << (chardelay ? "tcp" : "tcp(nodelay)") << ",127.0.0.1," << port << "\n"
          << "  connector: serialdev," << sim.path() << ",9600n82,local\n"
          << "  options:\n"
          << "    max-connections: " << nb_clients << "\n";
        // By default it holds what the device sends for two characters' time
        // (at least 1 ms) in case more follows.
        if (!chardelay) f << "    chardelay: false\n";
    }
    const std::string pidfile = dir + "/ser2net.pid", journal = dir + "/ser2net.log";
    Lancement l;
    l.argv = {binaire, "-n", "-u", "-c", conf, "-P", pidfile};
    l.entree = Lancement::nul;
    l.sortie = l.erreurs = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (placer) l.cpu = 1;
    const int64_t t_exec = monotone_ns();
    pid_t pid = lance(l);
    if (l.sortie >= 0) close(l.sortie);
    auto arrete = [&] {
        if (pid > 0) {
            r.statut_sortie = arrete_processus(pid, SIGTERM, 10);
            pid = -1;
        }
        std::filesystem::remove_all(dir, ec);
    };
    int64_t t_ecoute = 0;
    std::vector<int> fds;
    int premier = connecte_des_que_possible(port, 10, t_ecoute);
    if (premier < 0) {
        r.note = "ser2net never listened";
        arrete();
        return r;
    }
    r.ecoute_ms = (t_ecoute - t_exec) / 1e6;
    fds.push_back(premier);
    while (fds.size() < nb_clients) {
        int fd = connecte_une_fois(port);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    if (fds.size() < nb_clients) {
        for (int f : fds) close(f);
        r.note = "ser2net refused a connection";
        arrete();
        return r;
    }
    // Connections are taken one by one: give it a moment to have all twenty
    // before the first reply goes out (a reply before then misses some).
    usleep(300'000);
    LecteurTrames lecteur(releve_len, true);
    for (int fd : fds) lecteur.ajoute(fd);
    auto demande = [&] { (void)!send(lecteur.fd(0), tavix_requete, sizeof tavix_requete, MSG_NOSIGNAL); };

    std::map<std::string, Cycle> vus;
    int du_premier = 0;
    const int echauffement = 3;
    double cpu0 = NAN, cpu0p = NAN;
    int64_t w0 = 0;
    demande();
    bool bon = lecteur.lit(
        monotone_ns() + static_cast<int64_t>((cycles + echauffement) * ligne_ms * 3e6) + 10'000'000'000,
        [&] { return du_premier >= cycles + echauffement; },
        [&](const LecteurTrames::Trame& t) {
            Cycle& c = vus[cle(t.octets, releve_len)];
            c.t_noyau[static_cast<size_t>(t.client)] = t.t_noyau;
            c.t_banc[static_cast<size_t>(t.client)] = t.t_lu;
            ++c.nb;
            if (t.client == 0) {
                if (++du_premier == echauffement) {
                    cpu0 = temps_cpu(pid);
                    cpu0p = temps_cpu_precis_s(pid);
                    w0 = monotone_ns();
                }
                if (du_premier < cycles + echauffement) demande();
            }
        },
        fin_client);
    lecteur.lit(
        monotone_ns() + 1'000'000'000,
        [&] { return std::all_of(vus.begin(), vus.end(), [](auto& v) { return v.second.nb == nb_clients; }); },
        [&](const LecteurTrames::Trame& t) {
            auto it = vus.find(cle(t.octets, releve_len));
            if (it == vus.end()) return;
            it->second.t_noyau[static_cast<size_t>(t.client)] = t.t_noyau;
            it->second.t_banc[static_cast<size_t>(t.client)] = t.t_lu;
            ++it->second.nb;
        },
        fin_client);
    const int64_t w1 = monotone_ns();
    const double cpu1 = temps_cpu(pid);
    r.cpu_pct_precis = 100.0 * (temps_cpu_precis_s(pid) - cpu0p) / ((w1 - w0) / 1e9);
    r.derive_us = lecteur.recale() / 1e3;
    r.lecture = stats(lecteur.lecture());
    if (!lecteur.lecture().empty())
        r.lecture_min = *std::min_element(lecteur.lecture().begin(), lecteur.lecture().end());
    r.cpu_pct = 100.0 * (cpu1 - cpu0) / ((w1 - w0) / 1e9);
    r.cpu_pct_total = 100.0 * cpu1 / ((w1 - t_exec) / 1e9);
    r.hwm_mib = statut_kib(pid, "VmHWM:") / 1024.0;
    if (!bon) r.note = "the run ended early";
    arrete();
    sim.stop();
    auto rep = sim.replies();
    // The warm-up replies are left out.
    if (rep.size() > echauffement) rep.erase(rep.begin(), rep.begin() + echauffement);
    analyse(r, vus, rep, plancher_ms);
    return r;
}

std::string json_num(double v) { return std::isnan(v) ? "null" : fmt(v, 4); }

std::string json_str(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += c;
        }
    }
    return o + "\"";
}

std::string json_stats(const Stats& s) {
    return "{\"n\": " + std::to_string(s.n) + ", \"median\": " + json_num(s.median) + ", \"p99\": " + json_num(s.p99) +
           ", \"max\": " + json_num(s.max) + "}";
}

void usage(FILE* f) {
    std::fprintf(f,
                 R"(Usage: %s [--cycles N] [--json FILE] [--no-ser2net] [--no-pin]
          [--serveur PATH] [--avant PATH] [--faults-only | --no-faults]
Runs the simulated interface paced at the line rate, the server on a terminal
of its own and 20 clients on loopback, at dtsleep 0, 20 and 50, and prints the
cycle period against the line's floor, the fan-out skew, the latency from the
interface's last reply byte to the last client, the server's CPU and memory,
and its start and stop times. Where ser2net is installed, the same latency and
skew through ser2net sharing the device among 20 connections, for reference.
Then, at dtsleep 20, under faults: the other clients' largest gap while one
client of 20 is stopped (SIGSTOP) and while 10 of 20 vanish from the network
(in network namespaces of its own, as root with ip; skipped otherwise), until
the server has dropped them; and how soon 40 and 200 callers at once each get
their first byte, a packet or the busy text.

  --cycles N     measured cycles per run (default 400)
  --json FILE    where the figures go (default lanquet5-bench.json)
  --serveur PATH the server program to measure (default the one built
                 beside this program)
  --avant PATH   an earlier server, measured under faults too, in a column
                 "avant" beside the measured one's "apres"
  --faults-only  only the runs under faults
  --no-faults    leave the runs under faults out
  --no-ser2net   leave out the ser2net reference
  --no-pin       let every process run where the scheduler puts it (by
                 default the simulator and this program share CPU 0, the
                 simulator at a real-time priority, and the program under
                 test has CPU 1 to itself)
)",
                 prog);
}

std::string json_panne(const Panne& p) {
    return "{\"faulty\": " + std::to_string(p.fautifs) + ", \"dropped\": " + std::to_string(p.coupes) +
           ", \"dropped_after_s\": " + json_num(p.coupe_s) + ", \"gap_before_ms\": " + json_num(p.ecart_avant_ms) +
           ", \"gap_ticks_ms\": " + json_num(p.ecart_tick_ms) + ", \"gap_receipt_ms\": " + json_num(p.ecart_recu_ms) +
           ", \"missed\": " + std::to_string(p.manques) + ", \"received\": " + std::to_string(p.paquets) +
           ", \"note\": " + json_str(p.note) + "}";
}

// A fault run that could not be made says why in a note below the table.
std::string ou_saute(const Panne& p, const std::string& v) { return p.fautifs == 0 ? "skipped" : v; }

// The table under faults: one column per server.
void imprime_pannes(const std::vector<Pannes>& pannes) {
    struct Ligne {
        const char* titre;
        std::string (*val)(const Pannes&);
    };
    const Ligne lignes[] = {
        {"1 of 20 SIGSTOPped: others' largest gap before (ms)",
         [](const Pannes& p) { return fmt(p.arrete.ecart_avant_ms, 0); }},
        {"  from the stop on, by the server's ticks (ms)",
         [](const Pannes& p) { return fmt(p.arrete.ecart_tick_ms, 0); }},
        {"  from the stop on, by receipt (ms)", [](const Pannes& p) { return fmt(p.arrete.ecart_recu_ms, 1); }},
        {"  packets the others missed / got",
         [](const Pannes& p) { return std::to_string(p.arrete.manques) + "/" + std::to_string(p.arrete.paquets); }},
        {"  the stopped one dropped after (s)", [](const Pannes& p) { return fmt(p.arrete.coupe_s, 1); }},
        {"10 of 20 blackholed: others' largest gap before (ms)",
         [](const Pannes& p) { return ou_saute(p.trou_noir, fmt(p.trou_noir.ecart_avant_ms, 0)); }},
        {"  from the cut on, by the server's ticks (ms)",
         [](const Pannes& p) { return ou_saute(p.trou_noir, fmt(p.trou_noir.ecart_tick_ms, 0)); }},
        {"  from the cut on, by receipt (ms)",
         [](const Pannes& p) { return ou_saute(p.trou_noir, fmt(p.trou_noir.ecart_recu_ms, 1)); }},
        {"  packets the others missed / got",
         [](const Pannes& p) {
             return ou_saute(p.trou_noir,
                             std::to_string(p.trou_noir.manques) + "/" + std::to_string(p.trou_noir.paquets));
         }},
        {"  all 10 dropped after (s)",
         [](const Pannes& p) { return ou_saute(p.trou_noir, fmt(p.trou_noir.coupe_s, 1)); }},
    };
    std::printf("\nUnder faults, dtsleep 20, simulator paced at the line rate, 20 clients:\n%-52s", "");
    for (const Pannes& p : pannes) std::printf(" %11s", p.nom.c_str());
    std::printf("\n");
    for (const Ligne& l : lignes) {
        std::printf("%-52s", l.titre);
        for (const Pannes& p : pannes) std::printf(" %11s", l.val(p).c_str());
        std::printf("\n");
    }
    const size_t nb_rafales = pannes.empty() ? 0 : pannes.front().rafales.size();
    for (size_t k = 0; k < nb_rafales; ++k) {
        const auto rangee = [&](const std::string& titre, std::string (*val)(const Rafale&)) {
            std::printf("%-52s", titre.c_str());
            for (const Pannes& p : pannes) std::printf(" %11s", k < p.rafales.size() ? val(p.rafales[k]).c_str() : "-");
            std::printf("\n");
        };
        rangee(std::to_string(pannes.front().rafales[k].appelants) + " callers at once: first byte, p50 (ms)",
               [](const Rafale& r) { return fmt(r.p50_ms, 1); });
        rangee("  first byte, max (ms)", [](const Rafale& r) { return fmt(r.max_ms, 1); });
        rangee("  from the first call to the last answer (ms)", [](const Rafale& r) { return fmt(r.total_ms, 1); });
        rangee("  admitted / busy / neither within 20 s", [](const Rafale& r) {
            return std::to_string(r.admis) + "/" + std::to_string(r.occupes) + "/" + std::to_string(r.sans_reponse);
        });
    }
    std::printf(
        "\nA gap is the longest between two packets of one of the clients still reading, over all of\n"
        "them: by the ticks the server wrote in them, or by the kernel's receipt stamps. \"Before\" is\n"
        "2 s of the usual (one cycle, about %.0f ms); \"from the stop on\" (or the cut) runs until the\n"
        "server has dropped the faulty clients, and 3 s more. The stopped client reads with a 2 KiB\n"
        "receive buffer, so that its buffers fill within seconds. The 10 blackholed clients, every other\n"
        "one of the 20, call the server through a veth whose end on their side is then taken down. A\n"
        "caller's first byte is a packet (admitted) or the busy text, timed from its own connect().\n",
        ligne_ms);
    for (const Pannes& p : pannes) {
        const auto note = [&](const char* quoi, const std::string& n) {
            if (!n.empty()) std::printf("note, %s, %s: %s\n", p.nom.c_str(), quoi, n.c_str());
        };
        note("SIGSTOPped", p.arrete.note);
        note("blackholed", p.trou_noir.note);
        for (const Rafale& r : p.rafales) note((std::to_string(r.appelants) + " callers").c_str(), r.note);
    }
}

// The runs at dtsleep 0, 20 and 50 and ser2net's, and their table.
bool mesure_cycles(int cycles, bool avec_ser2net, Etalon& e, std::vector<Resultats>& res, std::string& note_ser2net) {
    e = etalonne(60);
    if (!e.ok) {
        std::fprintf(stderr, "%s: the calibration loop on the simulator failed\n", prog);
        return false;
    }
    // The interface's latency in the loop: the simulator's lateness in taking
    // the request and in pacing the reply, and the pty's delivery to the reader.
    const double plancher0 = e.periode.median;
    std::printf(
        "ideal loop on the simulator (write, block in read, write again): period median %.3f ms, p99 %.3f"
        " ms;\n  of which the simulator's latency %.3f ms and the pty's delivery to the reader %.3f ms "
        "(medians)\n",
        e.periode.median, e.periode.p99, e.latence_sim.median, e.livraison.median);
    std::fflush(stdout);

    for (int dt : {0, 20, 50}) {
        std::printf("running dtsleep %d ...\n", dt);
        std::fflush(stdout);
        res.push_back(mesure_serveur(dt, cycles, std::max<double>(dt, plancher0)));
    }
    std::string ser2net;
    if (avec_ser2net) {
        for (const char* d :
             {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net", "/usr/local/bin/ser2net"})
            if (access(d, X_OK) == 0) {
                ser2net = d;
                break;
            }
        if (ser2net.empty()) note_ser2net = "ser2net is not installed: no reference column";
    } else {
        note_ser2net = "ser2net left out (--no-ser2net)";
    }
    if (!ser2net.empty()) {
        for (bool chardelay : {true, false}) {
            std::printf("running ser2net%s ...\n", chardelay ? "" : " with chardelay: false, tcp(nodelay)");
            std::fflush(stdout);
            res.push_back(mesure_ser2net(ser2net, cycles, plancher0, chardelay));
        }
    }

    // The table.
    struct Ligne {
        const char* titre;
        std::string (*val)(const Resultats&);
        const char* but;
        bool ser2net;
    };
    const Ligne lignes[] = {
        {"cycle period at the clients, median (ms)", [](const Resultats& r) { return fmt(r.periode.median); }, "",
         true},
        {"cycle period at the clients, p99 (ms)", [](const Resultats& r) { return fmt(r.periode.p99); }, "", true},
        {"floor: max(dtsleep, ideal loop) (ms)", [](const Resultats& r) { return fmt(r.plancher_ms); }, "", true},
        {"overhead above the floor, median (ms)", [](const Resultats& r) { return fmt(r.surcout.median); }, "< 0.2",
         true},
        {"overhead above the floor, p99 (ms)", [](const Resultats& r) { return fmt(r.surcout.p99); }, "", true},
        {"fan-out skew, first to last client, median (ms)",
         [](const Resultats& r) { return fmt(r.ecart_noyau.median); }, "", true},
        {"fan-out skew, p99 (ms)", [](const Resultats& r) { return fmt(r.ecart_noyau.p99); }, "< 0.5", true},
        {"last reply byte -> last client, median (ms)", [](const Resultats& r) { return fmt(r.latence_noyau.median); },
         "", true},
        {"last reply byte -> last client, p99 (ms)", [](const Resultats& r) { return fmt(r.latence_noyau.p99); }, "",
         true},
        {"  as read by the bench: skew median (ms)", [](const Resultats& r) { return fmt(r.ecart_banc.median); }, "",
         true},
        {"  as read by the bench: skew p99 (ms)", [](const Resultats& r) { return fmt(r.ecart_banc.p99); }, "", true},
        {"  as read by the bench: latency median (ms)", [](const Resultats& r) { return fmt(r.latence_banc.median); },
         "", true},
        {"  as read by the bench: latency p99 (ms)", [](const Resultats& r) { return fmt(r.latence_banc.p99); }, "",
         true},
        {"CPU while serving, /proc stat (% of a core)", [](const Resultats& r) { return fmt(r.cpu_pct, 2); }, "< 1 %",
         true},
        {"  by the scheduler's ns count, schedstat (%)", [](const Resultats& r) { return fmt(r.cpu_pct_precis, 2); },
         "", true},
        {"peak resident memory, VmHWM (MiB)", [](const Resultats& r) { return fmt(r.hwm_mib, 2); }, "< 4 MiB", true},
        {"exec -> listening (ms)", [](const Resultats& r) { return fmt(r.ecoute_ms, 1); }, "", true},
        {"\"fin\" -> \"c'est fini, valider\" (ms)", [](const Resultats& r) { return fmt(r.fin_ms, 1); }, "", false},
        {"cycles measured / lost / incomplete",
         [](const Resultats& r) {
             return std::to_string(r.cycles) + "/" + std::to_string(r.perdus) + "/" + std::to_string(r.incomplets);
         },
         "", true},
    };
    std::printf("\n%-46s", "");
    for (const auto& r : res) std::printf(" %11s", r.nom.c_str());
    std::printf(" %9s\n", "goal");
    for (const auto& l : lignes) {
        std::printf("%-46s", l.titre);
        for (const auto& r : res) std::printf(" %11s", (r.dtsleep < 0 && !l.ser2net) ? "-" : l.val(r).c_str());
        std::printf(" %9s\n", l.but);
    }
    std::printf(
        "\nSkew and latency use the kernel's receipt stamps on the clients' sockets; the \"as read by the\n"
        "bench\" rows add this program's own wake-ups (one thread reads all 20 sockets). The floor is\n"
        "max(dtsleep, the ideal loop's median period): the request travels while the server sleeps, so\n"
        "dtsleep 20 (under the %.2f ms line time) has the same floor as 0. At dtsleep 50 the reply waits\n"
        "in the line's buffer until the sleep ends, about 50 - %.2f ms of its latency. exec -> listening\n"
        "includes the 500 ms the identification probe is given; \"fin\" -> prompt the 500 ms pause\n"
        "of its shutdown. \"dt N\" is the server with dtsleep N; ser2net's columns (its\n"
        "defaults; tuned: chardelay: false and tcp(nodelay)) are a reference only, the first connection\n"
        "polling as the server does at dtsleep 0; ser2net passes the reply on as its bytes come in, so\n"
        "its latency counts from the last one. Goals are shown, not asserted.\n",
        ligne_ms, ligne_ms);
    for (const auto& r : res)
        std::printf("check, %s: kernel stamp to read min %.3f ms, median %.3f ms; clock offset moved %.1f us\n",
                    r.nom.c_str(), r.lecture_min, r.lecture.median, r.derive_us);
    for (const auto& r : res)
        if (!r.note.empty()) std::printf("note, %s: %s\n", r.nom.c_str(), r.note.c_str());
    for (const auto& r : res)
        if (r.dtsleep >= 0 && r.statut_sortie != 0)
            std::printf("note, %s: the server's exit status was %d\n", r.nom.c_str(), r.statut_sortie);
    if (!note_ser2net.empty()) std::printf("note: %s\n", note_ser2net.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 400;
    std::string json = "lanquet5-bench.json";
    bool avec_ser2net = true;
    bool avec_cycles = true, avec_pannes = true;
    std::string avant;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--cycles" && i + 1 < argc) {
            std::string v = argv[++i];
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), cycles);
            if (ec != std::errc{} || p != v.data() + v.size() || cycles < 10 || cycles > 100000) {
                std::fprintf(stderr, "%s: --cycles needs a number from 10 to 100000, not '%s'\n", prog, v.c_str());
                return 2;
            }
        } else if (a == "--json" && i + 1 < argc) {
            json = argv[++i];
        } else if (a == "--no-ser2net") {
            avec_ser2net = false;
        } else if (a == "--no-pin") {
            placer = false;
        } else if ((a == "--serveur" || a == "--avant") && i + 1 < argc) {
            const std::string chemin = argv[++i];
            if (access(chemin.c_str(), X_OK) != 0) {
                std::fprintf(stderr, "%s: %s: %s\n", prog, chemin.c_str(), std::strerror(errno));
                return 2;
            }
            (a == "--serveur" ? serveur_teste : avant) = chemin;
        } else if (a == "--faults-only") {
            avec_cycles = false;
        } else if (a == "--no-faults") {
            avec_pannes = false;
        } else {
            std::fprintf(stderr, "%s: unknown or incomplete option '%s' (see %s --help)\n", prog, a.c_str(), prog);
            return 2;
        }
    }
    if (!avec_cycles && !avec_pannes) {
        std::fprintf(stderr, "%s: --faults-only and --no-faults leave nothing to run\n", prog);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (std::thread::hardware_concurrency() < 2) placer = false;
    place(0, 0, 0);

    std::printf("%s: %d clients on loopback, simulated interface paced at 9600 baud 8N2\n", prog, nb_clients);
    std::printf("machine: %s\n", machine().c_str());
    std::printf("placement: %s\n", placer ? "simulator (SCHED_FIFO 2) and bench on CPU 0, program under test on CPU 1"
                                          : "none, the scheduler's");
    std::printf("line: request 21 bytes %.3f ms + reply 13 bytes %.3f ms = %.3f ms\n", requete_ms, reponse_ms,
                ligne_ms);
    std::printf("server: %s\n", serveur_teste.empty() ? chemin_serveur() : serveur_teste.c_str());
    if (avec_pannes && !avant.empty()) std::printf("earlier server (avant): %s\n", avant.c_str());
    std::fflush(stdout);

    Etalon e;
    std::vector<Resultats> res;
    std::string note_ser2net;
    if (avec_cycles && !mesure_cycles(cycles, avec_ser2net, e, res, note_ser2net)) return 1;

    std::vector<Pannes> pannes;
    if (avec_pannes) {
        const Placement placement = [](pid_t pid, int cpu, int fifo) { place(pid, cpu, fifo); };
        if (!avant.empty()) pannes.push_back(mesure_pannes("avant", avant, placement));
        pannes.push_back(mesure_pannes(avant.empty() ? "server" : "apres", serveur_teste, placement));
        imprime_pannes(pannes);
    }
    if (placements_rates > 0)
        std::printf("note: %d of the CPU or priority placements failed (not root?): figures less clean\n",
                    placements_rates);

    std::ofstream j(json);
    j << "{\n  \"machine\": " << json_str(machine()) << ",\n  \"clients\": " << nb_clients
      << ",\n  \"pinned\": " << (placer ? "true" : "false") << ", \"placements_failed\": " << placements_rates
      << ",\n  \"cycles_per_run\": " << cycles << ",\n  \"line_ms\": {\"request\": " << json_num(requete_ms)
      << ", \"reply\": " << json_num(reponse_ms) << ", \"total\": " << json_num(ligne_ms) << "},\n"
      << "  \"ideal_loop\": {\"period_ms\": " << json_stats(e.periode)
      << ", \"simulator_latency_ms\": " << json_stats(e.latence_sim)
      << ", \"pty_delivery_ms\": " << json_stats(e.livraison) << "},\n"
      << "  \"goals\": {\"overhead_median_ms\": " << but_surcout_median_ms << ", \"skew_p99_ms\": " << but_ecart_p99_ms
      << ", \"cpu_percent\": " << but_cpu_pct << ", \"peak_memory_mib\": " << but_memoire_mib << "},\n"
      << "  \"runs\": [\n";
    for (size_t i = 0; i < res.size(); ++i) {
        const auto& r = res[i];
        j << "    {\"name\": " << json_str(r.nom)
          << ", \"dtsleep_ms\": " << (r.dtsleep < 0 ? "null" : std::to_string(r.dtsleep))
          << ", \"floor_ms\": " << json_num(r.plancher_ms) << ",\n     \"period_ms\": " << json_stats(r.periode)
          << ",\n     \"period_at_simulator_ms\": " << json_stats(r.periode_sim)
          << ",\n     \"overhead_ms\": " << json_stats(r.surcout)
          << ",\n     \"skew_ms\": " << json_stats(r.ecart_noyau)
          << ",\n     \"latency_ms\": " << json_stats(r.latence_noyau)
          << ",\n     \"skew_as_read_ms\": " << json_stats(r.ecart_banc)
          << ",\n     \"latency_as_read_ms\": " << json_stats(r.latence_banc)
          << ",\n     \"cpu_percent\": " << json_num(r.cpu_pct)
          << ", \"cpu_percent_schedstat\": " << json_num(r.cpu_pct_precis)
          << ", \"cpu_percent_since_exec\": " << json_num(r.cpu_pct_total)
          << ", \"peak_memory_mib\": " << json_num(r.hwm_mib)
          << ",\n     \"exec_to_listening_ms\": " << json_num(r.ecoute_ms)
          << ", \"fin_to_prompt_ms\": " << json_num(r.fin_ms) << ", \"exit_status\": " << r.statut_sortie
          << ",\n     \"cycles\": " << r.cycles << ", \"lost\": " << r.perdus << ", \"incomplete\": " << r.incomplets
          << ", \"without_kernel_stamp\": " << r.tampons_noyau_absents
          << ",\n     \"stamp_to_read_ms\": " << json_stats(r.lecture)
          << ", \"stamp_to_read_min_ms\": " << json_num(r.lecture_min)
          << ", \"clock_offset_drift_us\": " << json_num(r.derive_us) << ", \"note\": " << json_str(r.note) << "}"
          << (i + 1 < res.size() ? "," : "") << "\n";
    }
    j << "  ],\n  \"ser2net_note\": " << json_str(note_ser2net) << ",\n"
      << "  \"server\": " << json_str(serveur_teste.empty() ? chemin_serveur() : serveur_teste) << ",\n"
      << "  \"faults\": [\n";
    for (size_t i = 0; i < pannes.size(); ++i) {
        const Pannes& p = pannes[i];
        j << "    {\"name\": " << json_str(p.nom)
          << ", \"server\": " << json_str(p.programme.empty() ? chemin_serveur() : p.programme)
          << ", \"dtsleep_ms\": 20,\n"
          << "     \"one_sigstopped\": " << json_panne(p.arrete) << ",\n"
          << "     \"ten_blackholed\": " << json_panne(p.trou_noir) << ",\n     \"bursts\": [";
        for (size_t k = 0; k < p.rafales.size(); ++k) {
            const Rafale& r = p.rafales[k];
            j << (k ? ", " : "") << "{\"callers\": " << r.appelants << ", \"first_byte_p50_ms\": " << json_num(r.p50_ms)
              << ", \"first_byte_max_ms\": " << json_num(r.max_ms) << ", \"all_answered_ms\": " << json_num(r.total_ms)
              << ", \"admitted\": " << r.admis << ", \"busy\": " << r.occupes << ", \"neither\": " << r.sans_reponse
              << ", \"note\": " << json_str(r.note) << "}";
        }
        j << "]}" << (i + 1 < pannes.size() ? "," : "") << "\n";
    }
    j << "  ]\n}\n";
    j.close();
    if (!j) {
        std::fprintf(stderr, "%s: cannot write %s\n", prog, json.c_str());
        return 1;
    }
    std::printf("figures written to %s\n", json.c_str());
    return 0;
}
