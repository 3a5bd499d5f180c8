// lanquet5-bench-mqtt: what the MQTT relay adds to the road of a packet.
// The simulated interface paced at the real line rate, the server, a client
// of the server's own as the reference, the relay, a mosquitto of this run's
// own, and 1, 100 then 1,000 subscribers. Run by hand
// (cmake --build build --target bench-mqtt); nothing is asserted, since
// the machines it runs on are shared and noisy.
//
// The added latency of a packet at a subscriber is the kernel's receipt
// stamp of its last segment there less that at the direct client: the road
// server -> relay -> broker -> subscriber against server -> client. Both are
// taken by the kernel (SO_TIMESTAMPNS), so that this program's own wake-ups,
// reading a thousand sockets on two cores, do not count. The subscribers are
// minimal MQTT clients written here for that reason: a subscription to one
// topic with no keep-alive brings nothing but PUBLISH frames of one length,
// which the reader cuts like the server's packets.

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/clients.h"
#include "banc/lecteur.h"
#include "banc/processus.h"
#include "protocole/paquet.h"
#include "rapport.h"

namespace {

constexpr const char* prog = "lanquet5-bench-mqtt";
constexpr const char* prefixe = "bench";
constexpr const char* sujet = "bench/paquet";
constexpr int paliers[] = {1, 100, 1000};
// Goals, shown beside the results.
constexpr double but_ajout_p99_ms = 5.0;

// ------------------------------------------------------------ a bare MQTT subscriber

void ajoute_chaine(std::string& s, const std::string& v) {
    s += static_cast<char>(v.size() >> 8);
    s += static_cast<char>(v.size() & 0xFF);
    s += v;
}

// A frame with its remaining length, which stays under 128 here.
std::string trame_mqtt(unsigned char type, const std::string& corps) {
    return std::string(1, static_cast<char>(type)) + static_cast<char>(corps.size()) + corps;
}

bool envoie_tout(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Connected (MQTT 3.1.1, clean session, no keep-alive) and subscribed at QoS
// 0 to `sujet`; -1 on failure.
int abonne(unsigned short port, int numero) {
    const int fd = connecte_une_fois(port);
    if (fd < 0) return -1;
    std::string connect;
    ajoute_chaine(connect, "MQTT");
    connect += std::string("\x04\x02\x00\x00", 4);
    ajoute_chaine(connect, "bench-" + std::to_string(numero));
    std::string subscribe("\x00\x01", 2);
    ajoute_chaine(subscribe, sujet);
    subscribe += '\0';
    unsigned char connack[4], suback[5];
    if (!envoie_tout(fd, trame_mqtt(0x10, connect)) || !lit_exact(fd, connack, sizeof connack) ||
        std::memcmp(connack, "\x20\x02\x00\x00", 4) != 0 || !envoie_tout(fd, trame_mqtt(0x82, subscribe)) ||
        !lit_exact(fd, suback, sizeof suback) || std::memcmp(suback, "\x90\x03\x00\x01\x00", 5) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A PUBLISH of one packet on `sujet`, QoS 0: header, length, topic, payload.
constexpr size_t longueur_publish = 2 + 2 + std::char_traits<char>::length(sujet) + paquet_len;

// ------------------------------------------------------------ the parties

double cpu_s(pid_t pid) { return pid > 0 ? temps_cpu(pid) : NAN; }

uint32_t tick_de(const unsigned char* paquet) { return decode_paquet(paquet).tick; }

struct Colonne {
    std::string nom;
    Stats ajout;           // every (packet, subscriber)
    Stats ajout_dernier;   // per packet, its last subscriber
    Stats direct_periode;  // the cycle at the direct client, as a check of the pace
    uint64_t attendus = 0, perdus = 0, alteres = 0;
    double cpu_serveur = NAN, cpu_relais = NAN, cpu_broker = NAN;
};

// The direct client's packets: their bytes and kernel receipt stamps, by tick.
struct Direct {
    std::mutex m;
    std::map<uint32_t, std::pair<std::string, int64_t>> par_tick;
};

}  // namespace

int main(int argc, char** argv) {
    double duree_s = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::printf(
                "Usage: %s [--seconds S]\nMeasures what the MQTT relay adds to a packet's road with 1, 100 "
                "and 1000 subscribers, S seconds each (default 15).\n",
                prog);
            return 0;
        } else if (a == "--seconds" && i + 1 < argc) {
            duree_s = std::atof(argv[++i]);
            if (!(duree_s >= 2 && duree_s <= 600)) {
                std::fprintf(stderr, "%s: --seconds needs a number from 2 to 600\n", prog);
                return 2;
            }
        } else {
            std::fprintf(stderr, "%s: unknown or incomplete option '%s' (see %s --help)\n", prog, a.c_str(), prog);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    // A thousand subscribers, and the broker's thousand sockets, inherited.
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);

    std::printf("machine: %s\n", machine().c_str());
    if (std::thread::hardware_concurrency() >= 2) {
        cpu_set_t un;
        CPU_ZERO(&un);
        CPU_SET(0, &un);
        sched_setaffinity(0, sizeof un, &un);
    }
    std::fflush(stdout);

    // The interface at the real line rate; the server with no pause of its own.
    Banc banc;
    if (!banc.demarre({"0"}, {"--pace"}) || !banc.pret()) {
        std::fprintf(stderr, "%s: the server or the simulator did not start\n", prog);
        return 1;
    }
    const pid_t serveur = banc.serveur.pid();

    const std::filesystem::path dossier =
        std::filesystem::temp_directory_path() / ("lanquet5-bench-mqtt-" + std::to_string(getpid()));
    std::filesystem::create_directories(dossier);
    const unsigned short port_broker = port_libre();
    {
        std::ofstream conf(dossier / "mosquitto.conf");
        conf << "listener " << port_broker
             << " 127.0.0.1\nallow_anonymous true\nmax_connections -1\nset_tcp_nodelay true\n";
    }
    Lancement lb;
    lb.argv = {MOSQUITTO_BIN, "-c", (dossier / "mosquitto.conf").string()};
    lb.sortie = Lancement::nul;
    lb.erreurs = Lancement::nul;
    // The broker alone on the second core, as it would be on a machine of its
    // own; the rest (this program's reading of a thousand sockets included)
    // on the first.
    const bool placer = std::thread::hardware_concurrency() >= 2;
    if (placer) lb.cpu = 1;
    const pid_t broker = lance(lb);
    const int essai = connecte(port_broker, 10);
    if (broker < 0 || essai < 0) {
        std::fprintf(stderr, "%s: mosquitto did not start\n", prog);
        return 1;
    }
    ::close(essai);

    Direct direct;
    LecteurTrames lecteur_direct(paquet_len, true);
    const int fd_direct = connecte(banc.port);
    if (fd_direct < 0) return 1;
    lecteur_direct.ajoute(fd_direct);
    lecteur_direct.demarre([&](const LecteurTrames::Trame& t) {
        std::lock_guard<std::mutex> g(direct.m);
        direct.par_tick[tick_de(t.octets)] = {std::string(reinterpret_cast<const char*>(t.octets), paquet_len),
                                              t.t_noyau};
    });

    std::vector<Colonne> colonnes;
    // Without the relay first: the server's own CPU with its one client.
    {
        Colonne c;
        c.nom = "direct only";
        const double s0 = cpu_s(serveur);
        std::this_thread::sleep_for(std::chrono::duration<double>(duree_s));
        c.cpu_serveur = 100 * (cpu_s(serveur) - s0) / duree_s;
        colonnes.push_back(c);
    }

    Lancement lr;
    lr.argv = {LANQUET5_MQTT_BIN,
               "--broker",
               "127.0.0.1:" + std::to_string(port_broker),
               "--topic",
               prefixe,
               "127.0.0.1",
               std::to_string(banc.port)};
    lr.erreurs = Lancement::nul;
    if (placer) lr.cpu = 0;
    const pid_t relais = lance(lr);
    if (relais < 0 || !banc.attend_statut(2)) {
        std::fprintf(stderr, "%s: the relay did not take its place on the server\n", prog);
        return 1;
    }

    LecteurTrames lecteur_abonnes(longueur_publish, true);
    // Receipts at the subscribers: subscriber, tick, stamp, whether the bytes
    // were the direct client's.
    struct Recu {
        int abonne;
        uint32_t tick;
        int64_t t;
        std::string octets;
    };
    std::vector<Recu> recus;
    const auto garde = [&](const LecteurTrames::Trame& t) {
        const unsigned char* p = t.octets + longueur_publish - paquet_len;
        recus.push_back({t.client, tick_de(p), t.t_noyau, std::string(reinterpret_cast<const char*>(p), paquet_len)});
    };
    int nb_abonnes = 0;
    for (int palier : paliers) {
        for (; nb_abonnes < palier; ++nb_abonnes) {
            const int fd = abonne(port_broker, nb_abonnes);
            if (fd < 0) {
                std::fprintf(stderr, "%s: subscriber %d could not subscribe\n", prog, nb_abonnes);
                return 1;
            }
            lecteur_abonnes.ajoute(fd);
        }
        // Settle, and read what came while subscribing.
        lecteur_abonnes.lit(
            monotone_ns() + 1'000'000'000, [] { return false; }, [](const LecteurTrames::Trame&) {});
        recus.clear();
        Colonne c;
        c.nom = std::to_string(palier) + (palier == 1 ? " subscriber" : " subscribers");
        const double s0 = cpu_s(serveur), r0 = cpu_s(relais), b0 = cpu_s(broker);
        const int64_t w0 = monotone_ns();
        lecteur_abonnes.lit(
            w0 + static_cast<int64_t>(duree_s * 1e9), [] { return false; }, garde);
        const int64_t w1 = monotone_ns();
        const double s = (w1 - w0) / 1e9;
        c.cpu_serveur = 100 * (cpu_s(serveur) - s0) / s;
        c.cpu_relais = 100 * (cpu_s(relais) - r0) / s;
        c.cpu_broker = 100 * (cpu_s(broker) - b0) / s;
        // Late packets may still be on their way: read on a little, and count
        // only those the direct client had before the last second.
        lecteur_abonnes.lit(
            monotone_ns() + 1'000'000'000, [] { return false; }, garde);

        std::map<uint32_t, std::pair<std::string, int64_t>> ref;
        {
            std::lock_guard<std::mutex> g(direct.m);
            for (const auto& [tick, v] : direct.par_tick)
                if (v.second >= w0 && v.second < w1 - 1'000'000'000) ref[tick] = v;
        }
        std::vector<double> ajouts;
        std::map<uint32_t, double> dernier;
        std::map<uint32_t, int> par_paquet;
        for (const Recu& x : recus) {
            auto it = ref.find(x.tick);
            if (it == ref.end()) continue;
            if (x.octets != it->second.first) ++c.alteres;
            const double ms = (x.t - it->second.second) / 1e6;
            ajouts.push_back(ms);
            dernier[x.tick] = std::max(dernier.count(x.tick) ? dernier[x.tick] : -1e9, ms);
            ++par_paquet[x.tick];
        }
        c.attendus = ref.size() * static_cast<uint64_t>(palier);
        for (const auto& [tick, v] : ref) {
            const int n = par_paquet.count(tick) ? par_paquet[tick] : 0;
            c.perdus += static_cast<uint64_t>(std::max(0, palier - n));
        }
        std::vector<double> derniers, periodes;
        for (const auto& [tick, ms] : dernier) derniers.push_back(ms);
        int64_t avant = 0;
        for (const auto& [tick, v] : ref) {
            if (avant) periodes.push_back((v.second - avant) / 1e6);
            avant = v.second;
        }
        c.ajout = stats(ajouts);
        c.ajout_dernier = stats(derniers);
        c.direct_periode = stats(periodes);
        colonnes.push_back(c);
        std::printf("measured: %s\n", c.nom.c_str());
        std::fflush(stdout);
    }

    arrete_processus(relais, SIGTERM, 10);
    arrete_processus(broker, SIGTERM, 10);
    banc.arrete();
    std::error_code ec;
    std::filesystem::remove_all(dossier, ec);

    struct Ligne {
        const char* nom;
        std::string (*valeur)(const Colonne&);
        std::string but;
    };
    const Ligne lignes[] = {
        {"cycle at the direct client, median (ms)", [](const Colonne& c) { return fmt(c.direct_periode.median); }, ""},
        {"added latency, median (ms)", [](const Colonne& c) { return fmt(c.ajout.median); }, ""},
        {"added latency, p99 (ms)", [](const Colonne& c) { return fmt(c.ajout.p99); },
         "<= " + fmt(but_ajout_p99_ms, 1)},
        {"added latency, max (ms)", [](const Colonne& c) { return fmt(c.ajout.max); }, ""},
        {"  at the last subscriber, median (ms)", [](const Colonne& c) { return fmt(c.ajout_dernier.median); }, ""},
        {"  at the last subscriber, p99 (ms)", [](const Colonne& c) { return fmt(c.ajout_dernier.p99); }, ""},
        {"packets expected at subscribers",
         [](const Colonne& c) { return c.attendus ? std::to_string(c.attendus) : std::string("-"); }, ""},
        {"packets lost", [](const Colonne& c) { return c.attendus ? std::to_string(c.perdus) : std::string("-"); },
         "0"},
        {"packets altered", [](const Colonne& c) { return c.attendus ? std::to_string(c.alteres) : std::string("-"); },
         "0"},
        {"CPU of the server (% of a core)", [](const Colonne& c) { return fmt(c.cpu_serveur, 2); }, "unchanged"},
        {"CPU of the relay (% of a core)", [](const Colonne& c) { return fmt(c.cpu_relais, 2); }, ""},
        {"CPU of mosquitto (% of a core)", [](const Colonne& c) { return fmt(c.cpu_broker, 2); }, ""},
    };
    std::printf("\n%-40s", "");
    for (const Colonne& c : colonnes) std::printf("%16s", c.nom.c_str());
    std::printf("%12s\n", "goal");
    for (const Ligne& l : lignes) {
        std::printf("%-40s", l.nom);
        for (const Colonne& c : colonnes) std::printf("%16s", l.valeur(c).c_str());
        std::printf("%12s\n", l.but.c_str());
    }
    return 0;
}
