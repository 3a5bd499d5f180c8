#include "pannes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "banc/banc.h"
#include "banc/clients.h"
#include "banc/lecteur.h"
#include "banc/processus.h"
#include "protocole/paquet.h"
#include "protocole/releves_simules.h"

namespace {

constexpr int nb_clients = 20;
constexpr int dtsleep = 20;
// The stopped client asks for a small receive buffer, so that its buffers
// fill within seconds rather than after minutes of 18-byte packets.
constexpr int tampon_arrete = 2048;
constexpr int nb_trou_noir = 10;
constexpr double avant_panne_s = 2;    // the usual, before the fault
constexpr double delai_coupe_s = 90;   // how long the server is given to drop them
constexpr double apres_coupe_s = 3;    // what follows the drop counts too
constexpr double delai_rafale_s = 20;  // a caller answered later got neither

// ---- Witnesses: the clients that keep reading ----

class Temoins {
public:
    Temoins() : lecteur_(paquet_len, true) {}

    // Takes the connection over; a witness's packets count, the others' not.
    void ajoute(int fd, bool temoin) {
        flux_.push_back(Flux{});
        flux_.back().temoin = temoin;
        lecteur_.ajoute(fd);
    }
    size_t nombre() const { return flux_.size(); }

    // Reads until fini() holds or `secondes` pass; a connection the server
    // ends is counted and the others read on.
    bool lit(double secondes, const std::function<bool()>& fini) {
        const int64_t echeance = monotone_ns() + static_cast<int64_t>(secondes * 1e9);
        const auto sur_trame = [this](const LecteurTrames::Trame& t) { suit(flux_[static_cast<size_t>(t.client)], t); };
        const auto sur_fin = [this](int client, int) {
            if (flux_[static_cast<size_t>(client)].temoin) ++temoins_fermes_;
        };
        for (;;) {
            if (lecteur_.lit(echeance, fini, sur_trame, sur_fin)) return true;
            if (monotone_ns() >= echeance) return fini();
        }
    }

    // Gaps and misses count afresh from here; the gap across this moment
    // still counts, since the last packet before it is kept.
    void repart() {
        for (Flux& f : flux_) f.ecart_tick = f.ecart_recu = f.manques = f.paquets = 0;
    }
    long min_paquets() const {
        long n = -1;
        for (const Flux& f : flux_)
            if (f.temoin) n = n < 0 ? f.paquets : std::min(n, f.paquets);
        return n;
    }
    double ecart_tick_ms() const { return max_de(&Flux::ecart_tick); }
    double ecart_recu_ms() const { return max_de(&Flux::ecart_recu) / 1e6; }
    long manques() const { return somme_de(&Flux::manques); }
    long paquets() const { return somme_de(&Flux::paquets); }
    int temoins_fermes() const { return temoins_fermes_; }
    // For a clean end: closed with a reset, nothing lingers for peers gone.
    void coupe_net() {
        for (size_t i = 0; i < flux_.size(); ++i) {
            linger l{1, 0};
            ::setsockopt(lecteur_.fd(static_cast<int>(i)), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
    }

private:
    struct Flux {
        bool temoin = false;
        bool vu = false;
        uint32_t tick = 0;
        int k = -1;
        int64_t recu = 0;
        int64_t ecart_tick = 0, ecart_recu = 0;
        long manques = 0, paquets = 0;
    };

    static void suit(Flux& f, const LecteurTrames::Trame& t) {
        const Paquet p = decode_paquet(t.octets);
        const int64_t recu = t.t_noyau != 0 ? t.t_noyau : t.t_lu;
        const int k = indice_simule(p.releve.data());
        if (f.vu) {
            f.ecart_tick = std::max<int64_t>(f.ecart_tick, static_cast<int32_t>(p.tick - f.tick));
            f.ecart_recu = std::max(f.ecart_recu, recu - f.recu);
            // The simulator's replies follow each other: a step of more than
            // one is a packet this client never got.
            if (k >= 0 && f.k >= 0) {
                const int pas = (k - f.k + 4096) % 4096;
                if (pas > 1) f.manques += pas - 1;
            }
        }
        f.vu = true;
        f.tick = p.tick;
        f.k = k;
        f.recu = recu;
        ++f.paquets;
    }
    template <class T>
    double max_de(T Flux::*champ) const {
        T m = 0;
        for (const Flux& f : flux_)
            if (f.temoin) m = std::max(m, f.*champ);
        return static_cast<double>(m);
    }
    long somme_de(long Flux::*champ) const {
        long s = 0;
        for (const Flux& f : flux_)
            if (f.temoin) s += f.*champ;
        return s;
    }

    std::vector<Flux> flux_;
    int temoins_fermes_ = 0;
    LecteurTrames lecteur_;
};

// ---- The server, and the network it runs in ----

// This thread in another network namespace while it lives: the sockets it
// makes and the processes it starts belong there.
class DansReseau {
public:
    explicit DansReseau(int ns) {
        origine_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok_ = origine_ >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    }
    ~DansReseau() {
        // Left elsewhere, every later run would measure the wrong network.
        if (ok_ && ::setns(origine_, CLONE_NEWNET) != 0) {
            std::perror("lanquet5-bench: back to its own network namespace");
            std::abort();
        }
        if (origine_ >= 0) ::close(origine_);
    }
    DansReseau(const DansReseau&) = delete;
    DansReseau& operator=(const DansReseau&) = delete;
    bool ok() const { return ok_; }

private:
    int origine_ = -1;
    bool ok_ = false;
};

// The simulator, then the server, in the network namespace `reseau` if one
// is given; the simulator stays out of it, so that it cannot hold it.
bool demarre(Banc& b, const std::string& programme, const Placement& place, std::string& note, int reseau = -1) {
    if (!b.sim.start(chemin_simulateur(), {"--pace"})) {
        note = "the simulator did not start";
        return false;
    }
    // As in the cycle runs: the interface never late, the server alone.
    place(b.sim.pid(), 0, 2);
    {
        std::optional<DansReseau> d;
        if (reseau >= 0 && !d.emplace(reseau).ok()) {
            note = std::string("cannot enter the server's network namespace: ") + std::strerror(errno);
            return false;
        }
        b.port = port_libre();
        Serveur::Options o;
        o.programme = programme;
        o.args = {std::to_string(dtsleep)};
        o.env = {{"LANQUET5_COM1", b.sim.path()},
                 {"LANQUET5_COM2", "/nonexistent/com2"},
                 {"LANQUET5_PORT", std::to_string(b.port)}};
        if (!b.serveur.start(o)) {
            note = "the server did not start";
            return false;
        }
    }
    place(b.serveur.pid(), 1, 0);
    if (!b.pret(20)) {
        note = "the server never showed its status row";
        return false;
    }
    return true;
}

// The count on the server's status row; -1 when it is not shown.
int appels(Banc& b) {
    const std::string s = b.statut();
    const std::string tete = "appels en cours ";
    if (s.rfind(tete, 0) != 0) return -1;
    return std::atoi(s.c_str() + tete.size());
}

// The usual for a while, the fault, then until the server has dropped every
// faulty client and a few seconds more: what the witnesses saw.
void deroule(Banc& b, Temoins& t, Panne& r, const std::function<bool()>& panne) {
    if (!b.attend_statut(nb_clients) || !t.lit(20, [&] { return t.min_paquets() >= 3; })) {
        r.note = "the clients were not all served";
        return;
    }
    t.repart();
    t.lit(avant_panne_s, [] { return false; });
    r.ecart_avant_ms = t.ecart_tick_ms();
    t.repart();
    if (!panne()) {
        r.note = "the fault could not be made";
        return;
    }
    const int64_t t0 = monotone_ns();
    const int restants = nb_clients - r.fautifs;
    if (t.lit(delai_coupe_s, [&] {
            const int n = appels(b);
            return n >= 0 && n <= restants;
        }))
        r.coupe_s = (monotone_ns() - t0) / 1e9;
    else
        r.note = "not all dropped within " + std::to_string(static_cast<int>(delai_coupe_s)) + " s";
    t.lit(apres_coupe_s, [] { return false; });
    const int n = appels(b);
    r.coupes = n < 0 ? 0 : std::min(r.fautifs, nb_clients - n);
    r.ecart_tick_ms = t.ecart_tick_ms();
    r.ecart_recu_ms = t.ecart_recu_ms();
    r.manques = t.manques();
    r.paquets = t.paquets();
    if (t.temoins_fermes() > 0)
        r.note += (r.note.empty() ? "" : "; ") + std::to_string(t.temoins_fermes()) + " of the others were dropped";
}

void arrete_serveur(Banc& b, Panne& r) {
    if (b.arrete() != 0) r.note += (r.note.empty() ? "" : "; ") + std::string("the server did not stop cleanly");
}

// ---- One client stopped ----

// A client in a process of its own that reads all it gets, until stopped.
// Between fork and _exit only calls a signal handler could make.
pid_t lecteur_a_part(int s) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    const int max_fd = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65536 ? 65536 : static_cast<int>(rl.rlim_cur);
    const pid_t p = ::fork();
    if (p != 0) return p;
    // The bench's other connections are not this one's to hold.
    for (int fd = 3; fd < max_fd; ++fd)
        if (fd != s) ::close(fd);
    char buf[4096];
    while (::read(s, buf, sizeof buf) > 0) {}
    ::_exit(0);
}

Panne mesure_arrete(const std::string& programme, const Placement& place) {
    Panne r;
    r.fautifs = 1;
    Banc b;
    if (!demarre(b, programme, place, r.note)) return r;
    Temoins t;
    pid_t enfant = -1;
    // In the middle of the table: nine ahead of it, ten after.
    for (int i = 0; i < nb_clients; ++i) {
        const int fd = connecte_une_fois(b.port, i == 9 ? tampon_arrete : 0);
        if (fd < 0) {
            r.note = "a client could not connect";
            break;
        }
        if (i != 9) {
            t.ajoute(fd, true);
            continue;
        }
        enfant = lecteur_a_part(fd);
        ::close(fd);
        if (enfant < 0) {
            r.note = "no process for the client to stop";
            break;
        }
    }
    if (r.note.empty()) deroule(b, t, r, [&] { return ::kill(enfant, SIGSTOP) == 0; });
    if (enfant > 0) {
        ::kill(enfant, SIGKILL);
        int st;
        ::waitpid(enfant, &st, 0);
    }
    arrete_serveur(b, r);
    return r;
}

// ---- Ten clients cut off the network ----

const char* chemin_ip() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

// ip with these arguments; what it said on failure in `pourquoi`.
bool ip(const std::vector<std::string>& args, std::string& pourquoi) {
    Lancement l;
    l.argv = {chemin_ip()};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    int tube[2];
    if (::pipe2(tube, O_CLOEXEC) != 0) return false;
    l.entree = l.sortie = Lancement::nul;
    l.erreurs = tube[1];
    const pid_t pid = lance(l);
    ::close(tube[1]);
    int statut = pid < 0 ? -1 : attend_sortie_de(pid, 10);
    if (pid > 0 && statut < 0) statut = arrete_processus(pid, SIGKILL, 5);
    char buf[512];
    const ssize_t n = statut == 0 ? 0 : ::read(tube[0], buf, sizeof buf - 1);
    ::close(tube[0]);
    if (statut == 0) return true;
    std::string dit = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "status " + std::to_string(statut);
    while (!dit.empty() && (dit.back() == '\n' || dit.back() == ' ')) dit.pop_back();
    pourquoi = "ip";
    for (const std::string& a : args) pourquoi += " " + a;
    pourquoi += ": " + dit;
    return false;
}

const std::string prefixe_ns = "lanquet5-bench-";

// Names left by a bench that died while it set its namespaces up.
void balaie_restes() {
    std::vector<std::string> restes;
    if (DIR* d = ::opendir("/run/netns")) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind(prefixe_ns, 0) != 0) continue;
            const pid_t pid = std::atoi(n.c_str() + prefixe_ns.size());
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) restes.push_back(n);
        }
        ::closedir(d);
    }
    for (const std::string& n : restes) {
        std::string ignore;
        ip({"netns", "delete", n}, ignore);
    }
}

// Two network namespaces of the bench's own, the server's and the clients',
// joined by two veth pairs: the healthy clients call through the first, the
// ones to vanish through the second, whose clients' end is then taken down,
// so that the server's packets to them are dropped without a word. Their
// addresses are in 198.18.0.0/15, the range set aside for benchmarks, and
// exist only inside these namespaces. The names live only while the
// namespaces are set up; from then on descriptors alone hold them, and the
// kernel frees them with their last user, also if the bench dies.
class Reseaux {
public:
    static constexpr const char* serveur_sain = "198.18.1.1";
    static constexpr const char* serveur_coupe = "198.18.2.1";
    static constexpr const char* lien_coupe = "c2";

    Reseaux() = default;
    Reseaux(const Reseaux&) = delete;
    Reseaux& operator=(const Reseaux&) = delete;
    ~Reseaux() {
        for (int fd : fd_)
            if (fd >= 0) ::close(fd);
    }

    bool cree(std::string& pourquoi) {
        if (!chemin_ip()) {
            pourquoi = "no ip command (Debian's iproute2)";
            return false;
        }
        balaie_restes();
        const std::string base = prefixe_ns + std::to_string(::getpid());
        const std::string s = base + "-s", c = base + "-c";
        std::vector<std::string> noms;
        bool ok = true;
        for (const std::string& n : {s, c}) {
            if (!(ok = ip({"netns", "add", n}, pourquoi))) break;
            noms.push_back(n);
        }
        const std::vector<std::vector<std::string>> etapes = {
            {"-n", s, "link", "add", "s1", "type", "veth", "peer", "name", "c1", "netns", c},
            {"-n", s, "link", "add", "s2", "type", "veth", "peer", "name", "c2", "netns", c},
            {"-n", s, "address", "add", "198.18.1.1/24", "dev", "s1"},
            {"-n", s, "address", "add", "198.18.2.1/24", "dev", "s2"},
            {"-n", c, "address", "add", "198.18.1.2/24", "dev", "c1"},
            {"-n", c, "address", "add", "198.18.2.2/24", "dev", "c2"},
            {"-n", s, "link", "set", "lo", "up"},
            {"-n", c, "link", "set", "lo", "up"},
            {"-n", s, "link", "set", "s1", "up"},
            {"-n", s, "link", "set", "s2", "up"},
            {"-n", c, "link", "set", "c1", "up"},
            {"-n", c, "link", "set", "c2", "up"},
        };
        for (size_t i = 0; ok && i < etapes.size(); ++i) ok = ip(etapes[i], pourquoi);
        for (size_t i = 0; ok && i < noms.size(); ++i) {
            fd_[i] = ::open(("/run/netns/" + noms[i]).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_[i] < 0) {
                pourquoi = "/run/netns/" + noms[i] + ": " + std::strerror(errno);
                ok = false;
            }
        }
        for (const std::string& n : noms) {
            std::string ignore;
            ip({"netns", "delete", n}, ignore);
        }
        return ok;
    }
    int serveur() const { return fd_[0]; }
    int clients() const { return fd_[1]; }

private:
    int fd_[2] = {-1, -1};
};

int appelle(const char* adresse, unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, adresse, &a.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The interface down, as a cable pulled out on the clients' side.
bool baisse_lien(const char* nom) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, nom, IFNAMSIZ - 1);
    bool fait = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (fait) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
        fait = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (s >= 0) ::close(s);
    return fait;
}

Panne mesure_trou_noir(const std::string& programme, const Placement& place) {
    Panne r;
    r.fautifs = nb_trou_noir;
    Reseaux reseaux;
    std::string pourquoi;
    if (!reseaux.cree(pourquoi)) {
        r.fautifs = 0;
        r.note = "skipped, no network namespace of its own: " + pourquoi;
        return r;
    }
    Banc b;
    if (!demarre(b, programme, place, r.note, reseaux.serveur())) return r;
    Temoins t;
    {
        DansReseau d(reseaux.clients());
        // Taken turn about, so that each of the ten has healthy clients
        // after it in the table.
        for (int i = 0; d.ok() && i < nb_clients; ++i) {
            const bool coupe = i % 2 == 1;
            const int fd = appelle(coupe ? Reseaux::serveur_coupe : Reseaux::serveur_sain, b.port);
            if (fd < 0) {
                r.note = std::string("a client could not connect: ") + std::strerror(errno);
                break;
            }
            t.ajoute(fd, !coupe);
        }
        if (!d.ok()) r.note = std::string("cannot enter the clients' network namespace: ") + std::strerror(errno);
    }
    if (r.note.empty())
        deroule(b, t, r, [&] {
            DansReseau d(reseaux.clients());
            return d.ok() && baisse_lien(Reseaux::lien_coupe);
        });
    t.coupe_net();
    arrete_serveur(b, r);
    return r;
}

// ---- A class calling at once ----

Rafale mesure_rafale(const std::string& programme, int n, const Placement& place) {
    Rafale r;
    r.appelants = n;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < static_cast<rlim_t>(n) + 100 &&
        rl.rlim_max > rl.rlim_cur) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(n) + 100);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    Banc b;
    if (!demarre(b, programme, place, r.note)) return r;
    const sockaddr_in a = boucle_locale(b.port);
    std::vector<int> fds;
    std::vector<pollfd> attente;
    std::vector<int64_t> debut;
    for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            r.note = std::string("socket: ") + std::strerror(errno);
            break;
        }
        debut.push_back(monotone_ns());
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
        attente.push_back(pollfd{fd, POLLIN, 0});
    }
    const int64_t t0 = debut.empty() ? monotone_ns() : debut.front();
    const int64_t echeance = t0 + static_cast<int64_t>(delai_rafale_s * 1e9);
    std::vector<double> durees;
    std::map<std::string, int> sans_mot;  // how the callers answered by neither ended
    int64_t derniere = 0;
    size_t restants = attente.size();
    while (restants > 0) {
        const int64_t reste_ms = (echeance - monotone_ns()) / 1'000'000;
        if (reste_ms <= 0) break;
        const int k = ::poll(attente.data(), attente.size(), static_cast<int>(reste_ms));
        if (k < 0 && errno != EINTR) break;
        const int64_t maintenant = monotone_ns();
        for (size_t i = 0; k > 0 && i < attente.size(); ++i) {
            if (attente[i].fd < 0 || attente[i].revents == 0) continue;
            unsigned char c = 0;
            const ssize_t m = ::recv(attente[i].fd, &c, 1, 0);
            if (m < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // A refusal or a close with no word counts as no answer.
            if (m == 1) {
                (ouvre_un_paquet(c) ? r.admis : r.occupes) += 1;
                durees.push_back((maintenant - debut[i]) / 1e6);
                derniere = maintenant;
            } else {
                ++sans_mot[m == 0 ? "closed without a byte" : std::strerror(errno)];
            }
            attente[i].fd = -1;
            --restants;
        }
    }
    // Those still waiting: connected on their side with nothing come, or
    // still calling.
    for (const pollfd& p : attente) {
        if (p.fd < 0) continue;
        tcp_info ti{};
        socklen_t l = sizeof ti;
        const bool connecte =
            ::getsockopt(p.fd, IPPROTO_TCP, TCP_INFO, &ti, &l) == 0 && ti.tcpi_state == TCP_ESTABLISHED;
        ++sans_mot[connecte ? "connected with no byte" : "still calling"];
    }
    r.sans_reponse = n - r.admis - r.occupes;
    for (const auto& [pourquoi, combien] : sans_mot)
        r.note += (r.note.empty() ? "neither: " : ", ") + std::to_string(combien) + " " + pourquoi;
    if (!durees.empty()) {
        std::sort(durees.begin(), durees.end());
        r.p50_ms = durees.size() % 2 ? durees[durees.size() / 2]
                                     : (durees[durees.size() / 2 - 1] + durees[durees.size() / 2]) / 2;
        r.max_ms = durees.back();
        r.total_ms = (derniere - t0) / 1e6;
    }
    for (int fd : fds) ::close(fd);
    if (b.arrete() != 0) r.note += (r.note.empty() ? "" : "; ") + std::string("the server did not stop cleanly");
    return r;
}

}  // namespace

Pannes mesure_pannes(const std::string& nom, const std::string& programme, const Placement& place) {
    Pannes p;
    p.nom = nom;
    p.programme = programme;
    const auto annonce = [&](const char* quoi) {
        std::printf("running %s: %s ...\n", nom.c_str(), quoi);
        std::fflush(stdout);
    };
    annonce("one client of 20 SIGSTOPped");
    p.arrete = mesure_arrete(programme, place);
    annonce("10 clients of 20 blackholed");
    p.trou_noir = mesure_trou_noir(programme, place);
    for (int n : {40, 200}) {
        annonce((std::to_string(n) + " callers at once").c_str());
        p.rafales.push_back(mesure_rafale(programme, n, place));
    }
    return p;
}
