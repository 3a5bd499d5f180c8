// lanquet5-mqtt: relays a lanquet5 server's packets onto an MQTT broker, so
// that any number of subscribers (a lecture hall of browser tabs, a second
// room through a bridged broker) cost the server one place of its twenty.
//
// Two threads, so that neither side can hold the other up. The server's
// thread reads the stream and cuts it into packets; it never waits for the
// broker, since the server drops a client whose buffer stays full. The
// main thread owns the broker connection (libmosquitto driven from our own
// poll loop, so that only it ever touches the client) and publishes what the
// server's thread hands over. Between the two, a short queue; while the broker
// is away, or too slow to take what comes, packets are dropped: they are live
// measurements, worth nothing once late, and memory stays bounded.
//
// Topics under PREFIX:
//   PREFIX/paquet  each 18-byte packet as the server sent it (QoS 0)
//   PREFIX/json    the same decoded: {"tick": 123, "heure": "...Z", "octets":
//                  [13 numbers]}, and with --voies the channels' values
//   PREFIX/voies   retained: the channels (--voies), or empty without them
//   PREFIX/etat    retained: "en ligne", "interface muette", "occupé" then
//                  a line feed and the server's busy text, or "hors ligne"
//                  (also the will)
//   PREFIX/sonde   QoS 1 messages holding a token drawn at each start, the
//                  relay's probe of the broker, read back by the relay

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "port.h"
#include "posix/connexion.h"
#include "protocole/decoupeur.h"
#include "protocole/enregistrement.h"
#include "protocole/occupe.h"
#include "protocole/paquet.h"
#include "protocole/voies.h"

namespace {

constexpr const char* prog = "lanquet5-mqtt";

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int exit_ecriture_refusee = 3;

// Both connections are tried again after 1 s, then twice as long after each
// failure, up to 30 s; a connection that worked starts the count again.
constexpr int delai_min_ms = 1'000;
constexpr int delai_max_ms = 30'000;
constexpr int connexion_max_ms = 10'000;
// A busy server's text is a few dozen bytes and it hangs up right after.
constexpr size_t texte_max = 1024;
constexpr int texte_attente_ms = 2'000;
// Packets read and not yet taken by the broker's thread: it takes them at
// once unless a name look-up or a TLS handshake holds it.
constexpr size_t file_max = 256;
// Messages handed to libmosquitto and not yet written to the broker's
// socket: about ten seconds at the fastest cycles, a few hundred kilobytes.
constexpr int en_vol_max = 2'000;
// What the kernel may hold for the broker: a few hundred packets at the
// fastest cycles (it doubles the figure).
constexpr int tampon_broker = 32 * 1024;
// How often packets dropped for a slow broker are told, at most.
constexpr int rapport_ms = 10'000;
// Whether the broker still takes what the relay sends cannot be read from
// the relay's side of the connection: a stopped broker's kernel goes on
// acknowledging TCP into its socket's receive buffer, so neither
// libmosquitto's queue nor the socket's send queue grows, and what it holds
// is read and delivered when the broker wakes, seconds late. So the relay
// asks: every sonde_ms it publishes a QoS 1 message on PREFIX/sonde,
// and the broker's PUBACK says it has handled all that came before it on
// the connection. (A PUBACK rather than a subscription of the relay's own:
// the broker acknowledges even a publish its ACL denies, so this holds
// whatever the relay may read.) Once the newest acknowledged probe left
// more than silence_ms ago, packets are dropped and counted instead of
// published, so what the broker gets late is at most that half second.
// Closing the connection would not take even that back: mosquitto 2.0
// stopped by SIGSTOP still read and delivered, once resumed, what its
// kernel held from a connection closed meanwhile, with a FIN or with a
// reset (SO_LINGER 0). So the connection is kept while the broker is
// silent, and it delivers live packets again at its first answer.
constexpr int sonde_ms = 200;
constexpr int silence_ms = 500;
// Whether what the relay publishes reaches anyone: mosquitto 2 drops a
// publish its ACL denies without a word, and still acknowledges it, so a
// relay started without --user (or as the wrong user) would look healthy
// while every page stays empty. So the relay subscribes to its own probes,
// which carry its client identifier, and once the broker has acknowledged
// this many of them, sent after the subscription held, without one coming
// back, it says why and ends: a supervisor sees the unit failed, and
// restarting cannot mend an ACL. About 5 s of probes: far more than a
// broker, however loaded, takes to deliver one before it acknowledges it.
constexpr int echo_sondes = 25;
// MQTT keep-alive, in seconds. While the broker answers the probes it never
// comes into play; a broker silent for twice this long (a host gone without
// a word, whose connection would never end by itself) is dropped by the
// library and tried again, and so is a connection whose CONNACK does not
// come within it. The broker drops a client silent for 1.5 times as long
// (30 s), without reading what it still held from it: a broker stalled for
// less keeps the relay's connection, and the stream resumes at its first
// answer.
constexpr int keepalive_s = 20;
// How long the last "hors ligne" may take to leave at the end.
constexpr int adieu_ms = 2'000;
// A connected server that sent packets and then none for this long, or for
// muette_cycles of its usual interval between packets when that is longer,
// has a silent interface (unplugged, switched off). A reply the interface
// misses costs the server a cycle and a second of quiet on the line: at a
// pause of one second that is a gap of three, which is no silent interface
// yet. The page warns of a stopped stream on its own within seconds.
constexpr int muette_ms = 5'000;
constexpr int muette_cycles = 4;

// The longest suffix is "/paquet".
constexpr size_t prefixe_max = 65535 - 7;

const std::string en_ligne = "en ligne";
const std::string interface_muette = "interface muette";
const std::string hors_ligne = "hors ligne";
const std::string occupe = "occupé";

// ---------------------------------------------------------------- options

void usage(FILE* f) {
    std::fprintf(f,
                 R"(Usage: %s [OPTION]... [HOST [PORT]]
Connects to a lanquet5 server (default localhost, port 2000) as one client
and publishes its packets on an MQTT broker, for any number of subscribers.

Options:
  --broker HOST[:PORT]  the broker (default localhost, port 1883, or 8883
                        with --cafile); an IPv6 address goes in brackets
  --topic PREFIX        the topics' prefix (default lanquet5/ and this
                        machine's host name)
  --id NAME             the MQTT client identifier (default
                        lanquet5-mqtt-HOSTNAME-PID)
  --user NAME           the user name given to the broker
  --password-file FILE  the password, on the first line of FILE, which
                        other users of this machine must not be able to
                        read (chmod 600)
  --cafile FILE         TLS, checking the broker's certificate against the
                        certificate authorities in FILE (PEM)
  --voies FILE          the channels file: what the reply bytes mean, with
                        names and units; the JSON then gives their values
  --help                print this help and exit

A value may also be given as --option=VALUE.

Topics:
  PREFIX/paquet  every 18-byte packet, byte for byte as the server sent it
                 (QoS 0, not retained)
  PREFIX/json    the same packet decoded, with the time it came (UTC, by
                 this machine's clock):
                 {"tick": 123, "heure": "2026-12-13T08:05:01.123Z",
                  "octets": [13 numbers]}
                 and with --voies each channel's value:
                 "voies": [{"nom": "Voie 0", "valeur": 4.99, "unite": "V"}, ...]
  PREFIX/voies   retained: the channels of --voies, for the pages to know
                 them before the first packet:
                 {"voies": [{"nom": "Voie 0", "unite": "V", "octets": [1, 2],
                  "ordre": "petit", "a": 0.0012210012, "b": 0}, ...]}
                 empty (no channels) without --voies
  PREFIX/etat    retained: "en ligne" while packets come, "interface
                 muette" when the server sent none for 5 s, or for four
                 of its usual intervals if longer (its interface
                 unplugged), "occupé", a line feed and the server's text
                 when it is full, "hors ligne" when it cannot be reached
                 or when this relay ends (the broker publishes it too if
                 the relay dies)
  PREFIX/sonde   QoS 1 messages holding a token drawn at each start, 5
                 a second: whether the broker still handles what the
                 relay sends; the relay subscribes to them, to see that
                 its messages reach subscribers

Both connections are retried for ever, after 1 s, then twice as long each
time up to 30 s. Packets are live data: those that come while the broker
is unreachable, or has not answered the probe for 0.5 s, are dropped and
counted, not kept to be sent late; the count and its cause go to standard
error. A broker silent 40 s (twice the keep-alive) is dropped and tried
again.
SIGTERM or SIGINT ends the relay after it published "hors ligne".

If the broker acknowledges the relay's probes but delivers none of them
back to it (25 of them, about 5 s after each connection), its ACL drops
what the relay publishes, most likely because --user is missing or
wrong: the relay says so and ends with status 3. Its user must be let
read PREFIX/# as well as write it.

Exit status:
  0  ended by SIGTERM or SIGINT
  1  the MQTT library could not be set up
  2  bad option or argument, or a bad --voies file
  3  the broker's ACL drops what the relay publishes (see above)
)",
                 prog);
}

[[noreturn]] void bad_usage(const std::string& msg) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", prog, msg.c_str(), prog);
    std::exit(exit_usage);
}

struct Options {
    std::string serveur = "localhost";
    std::string serveur_port = "2000";
    std::string broker = "localhost";
    int broker_port = 0;  // 0: 1883, or 8883 with TLS
    std::string prefixe;
    std::string id;
    std::string user;
    bool a_user = false;
    std::string password;
    bool a_password = false;
    std::string cafile;
    std::vector<Voie> voies;
};

// HOST, HOST:PORT, [V6]:PORT or [V6]; a bare address with several colons is IPv6.
void lit_broker(const std::string& v, Options& o) {
    std::string hote = v;
    std::string port;
    if (!v.empty() && v[0] == '[') {
        const size_t fin = v.find(']');
        if (fin == std::string::npos) bad_usage("--broker: no ']' after the IPv6 address in '" + v + "'");
        hote = v.substr(1, fin - 1);
        if (fin + 1 < v.size()) {
            if (v[fin + 1] != ':') bad_usage("--broker: ':' expected after ']' in '" + v + "'");
            port = v.substr(fin + 2);
            if (port.empty()) bad_usage("--broker: no port after ':' in '" + v + "'");
        }
    } else if (const size_t c = v.find(':'); c != std::string::npos && v.find(':', c + 1) == std::string::npos) {
        hote = v.substr(0, c);
        port = v.substr(c + 1);
        if (port.empty()) bad_usage("--broker: no port after ':' in '" + v + "'");
    }
    if (hote.empty()) bad_usage("--broker: the host name is empty");
    o.broker = hote;
    if (!port.empty() && !lit_port(port, o.broker_port))
        bad_usage("--broker: the port must be a number from 1 to 65535, not '" + port + "'");
}

std::string nom_de_machine() {
    char nom[256] = {};
    if (gethostname(nom, sizeof nom - 1) != 0 || nom[0] == '\0') return "sans-nom";
    return nom;
}

void verifie_prefixe(const std::string& p) {
    if (p.empty()) bad_usage("--topic: the prefix is empty");
    if (p.front() == '/' || p.back() == '/') bad_usage("--topic: the prefix must not begin or end with '/'");
    if (p.front() == '$') bad_usage("--topic: topics beginning with '$' are the broker's own");
    if (p.find_first_of("+#") != std::string::npos) bad_usage("--topic: '+' and '#' are wildcards, not topic names");
    // The longest topic is PREFIX/paquet, and an MQTT topic is at most
    // 65535 bytes; told before UTF-8, which the library checks only that far.
    if (p.size() > prefixe_max)
        bad_usage("--topic: the prefix is " + std::to_string(p.size()) + " bytes long, " + std::to_string(prefixe_max) +
                  " at most: an MQTT topic is at most 65535 bytes");
    if (p.find('\0') != std::string::npos || mosquitto_validate_utf8(p.c_str(), static_cast<int>(p.size())) != 0)
        bad_usage("--topic: the prefix is not valid UTF-8");
}

// What a file given on the command line must be: `quoi` names the option.
void verifie_fichier(const std::string& chemin, const std::string& quoi) {
    struct stat st;
    if (stat(chemin.c_str(), &st) != 0)
        bad_usage("cannot read the " + quoi + " '" + chemin + "': " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) bad_usage("the " + quoi + " '" + chemin + "' is a directory, not a file");
}

// The password file is refused when every user of the machine may read it
// (mosquitto only warns of its own): a lab PC has students logged on, and
// one who reads the relay's password can write on the class's topics.
void verifie_fichier_prive(const std::string& chemin) {
    struct stat st;
    if (stat(chemin.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        bad_usage("the password file '" + chemin + "' can be read by every user of this machine (mode " + mode +
                  "); make it private: chmod o-rwx '" + chemin + "'");
    }
}

std::string lit_fichier_mot_de_passe(const std::string& chemin) {
    verifie_fichier(chemin, "password file");
    verifie_fichier_prive(chemin);
    std::ifstream f(chemin, std::ios::binary);
    if (!f) bad_usage("cannot read the password file '" + chemin + "': " + std::strerror(errno));
    std::string ligne;
    std::getline(f, ligne);
    if (f.bad()) bad_usage("cannot read the password file '" + chemin + "': " + std::strerror(errno));
    if (!ligne.empty() && ligne.back() == '\r') ligne.pop_back();
    if (ligne.size() > 65535) bad_usage("the password in '" + chemin + "' is too long");
    return ligne;
}

Options parse_options(int argc, char** argv) {
    Options o;
    int positional = 0;
    bool options_end = false;
    std::string password_file;
    std::string voies_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options_end && arg == "--") {
            options_end = true;
            continue;
        }
        if (!options_end && arg.size() > 1 && arg[0] == '-') {
            std::string value;
            bool has_value = false;
            if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                has_value = true;
            }
            if (arg == "--help") {
                if (has_value) bad_usage("--help takes no value");
                usage(stdout);
                std::exit(exit_ok);
            }
            if (arg != "--broker" && arg != "--topic" && arg != "--id" && arg != "--user" && arg != "--password-file" &&
                arg != "--cafile" && arg != "--voies")
                bad_usage("unknown option '" + arg + "'");
            if (!has_value) {
                if (i + 1 >= argc) bad_usage(arg + " needs a value");
                value = argv[++i];
            }
            if (arg == "--broker") {
                lit_broker(value, o);
            } else if (arg == "--topic") {
                verifie_prefixe(value);
                o.prefixe = value;
            } else if (arg == "--id") {
                if (value.empty()) bad_usage("--id: the identifier is empty");
                if (value.size() > 65535) bad_usage("--id: the identifier is longer than MQTT's 65535 bytes");
                if (mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) != 0)
                    bad_usage("--id: the identifier is not valid UTF-8");
                o.id = value;
            } else if (arg == "--user") {
                if (value.size() > 65535) bad_usage("--user: the name is longer than MQTT's 65535 bytes");
                if (mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) != 0)
                    bad_usage("--user: the name is not valid UTF-8");
                o.user = value;
                o.a_user = true;
            } else if (arg == "--password-file") {
                if (value.empty()) bad_usage("--password-file: the file name is empty");
                password_file = value;
            } else if (arg == "--voies") {
                if (value.empty()) bad_usage("--voies: the file name is empty");
                voies_file = value;
            } else {
                if (value.empty()) bad_usage("--cafile: the file name is empty");
                o.cafile = value;
            }
            continue;
        }
        switch (positional++) {
            case 0:
                if (arg.empty()) bad_usage("the server's host name is empty");
                o.serveur = arg;
                break;
            case 1: {
                int n = 0;
                if (!lit_port(arg, n))
                    bad_usage("the server's port must be a number from 1 to 65535, not '" + arg + "'");
                o.serveur_port = std::to_string(n);
                break;
            }
            default: bad_usage("unexpected argument '" + arg + "'");
        }
    }
    if (!password_file.empty()) {
        if (!o.a_user) bad_usage("--password-file needs --user: MQTT sends no password without a user name");
        o.password = lit_fichier_mot_de_passe(password_file);
        o.a_password = true;
    }
    if (!o.cafile.empty()) {
        // A directory would be taken by the library and fail at each try, for ever.
        verifie_fichier(o.cafile, "--cafile");
        if (access(o.cafile.c_str(), R_OK) != 0)
            bad_usage("cannot read the --cafile '" + o.cafile + "': " + std::strerror(errno));
    }
    if (!voies_file.empty()) {
        // The parser's own message, in French: the teacher wrote the file.
        std::string erreur;
        auto voies = charge_voies(voies_file, erreur);
        if (!voies) bad_usage("--voies: " + erreur);
        o.voies = std::move(*voies);
    }
    if (o.broker_port == 0) o.broker_port = o.cafile.empty() ? 1883 : 8883;
    if (o.prefixe.empty()) o.prefixe = "lanquet5/" + nom_de_machine();
    if (o.id.empty()) o.id = std::string(prog) + "-" + nom_de_machine() + "-" + std::to_string(getpid());
    return o;
}

// ---------------------------------------------------------------- between the threads

// The relay's own timing (probes, silences, retries): steady, whatever
// the wall clock does. The clock time a packet came, which subscribers
// read, is maintenant_ms().
int64_t horloge_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

void reveille(int efd) {
    const uint64_t un = 1;
    if (write(efd, &un, sizeof un) < 0) {
        // The counter is full only if nobody reads it: it is awake already.
    }
}

void vide_reveil(int efd) {
    uint64_t n;
    if (read(efd, &n, sizeof n) < 0) {
        // Nothing to take: another wake-up took it.
    }
}

// What the server's thread hands to the broker's, under `m`.
struct Passage {
    std::mutex m;
    std::deque<PaquetRecu> paquets;  // each with the clock time it came
    uint64_t debordes = 0;           // dropped because the broker's thread was held up
    std::string etat = hors_ligne;
    int reveil_broker = -1;  // eventfd: something to take
    int arret = -1;          // eventfd: end, for both threads
};

void change_etat(Passage& p, const std::string& etat) {
    {
        std::lock_guard<std::mutex> g(p.m);
        if (p.etat == etat) return;
        p.etat = etat;
    }
    reveille(p.reveil_broker);
}

void passe_paquet(Passage& p, const unsigned char* octets) {
    {
        std::lock_guard<std::mutex> g(p.m);
        if (p.paquets.size() >= file_max) {
            // The oldest goes: what is live matters more than what is late.
            p.paquets.pop_front();
            ++p.debordes;
        }
        PaquetRecu r;
        r.heure_ms = maintenant_ms();
        std::memcpy(r.octets.data(), octets, paquet_len);
        p.paquets.push_back(r);
    }
    reveille(p.reveil_broker);
}

// Waits up to ms, or until the end is asked: false then.
bool patiente(const Passage& p, int ms) {
    pollfd f{p.arret, POLLIN, 0};
    int r;
    do r = poll(&f, 1, ms);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

// ---------------------------------------------------------------- the server's side

// Escapes for a log line: what a peer sent may hold anything.
std::string lisible(std::string_view texte) {
    std::string out;
    char esc[8];
    for (unsigned char b : texte) {
        const char32_t c = cp1252(b);
        if (b == '\\') {
            out += "\\\\";
        } else if (b < 0x20 || b == 0x7F || c == cp1252_indefini) {
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            out += esc;
        } else {
            ajoute_utf8(out, c);
        }
    }
    return out;
}

std::string nom_serveur(const Options& o) { return o.serveur + " port " + o.serveur_port; }

// A connected socket to the server, or -1 with the reason in `raison`, or
// -1 with `raison` empty if the end was asked meanwhile.
int connecte_serveur(const Options& o, const Passage& p, std::string& raison) {
    bool hote_inconnu = false;
    const int fd = connecte_tcp(o.serveur, o.serveur_port, connexion_max_ms, p.arret, raison, hote_inconnu);
    if (fd < 0) {
        if (hote_inconnu) raison = "cannot find the host: " + raison;
        return -1;
    }
    // A server host that vanishes sends no end of stream: the kernel's probes
    // find it gone in about half a minute instead of hours.
    int oui = 1, inactif = 10, intervalle = 5, essais = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &oui, sizeof oui);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &inactif, sizeof inactif);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalle, sizeof intervalle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &essais, sizeof essais);
    return fd;
}

// What ended one connection to the server.
enum class Issue { fermee, refusee, arret };

// The rest of a text the server opened with, up to texte_max bytes, until it
// hangs up or falls silent.
void lit_texte(int fd, const Passage& p, std::string& texte) {
    char buf[256];
    while (texte.size() < texte_max) {
        pollfd f[2] = {{fd, POLLIN, 0}, {p.arret, POLLIN, 0}};
        const int r = poll(f, 2, texte_attente_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || f[1].revents) return;
        const ssize_t k = recv(fd, buf, std::min(sizeof buf, texte_max - texte.size()), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        texte.append(buf, static_cast<size_t>(k));
    }
}

// Reads one connection until it ends, handing each packet over. `servi`
// says whether any packet came.
Issue relaie_connexion(int fd, const Options& o, Passage& p, bool& servi) {
    Decoupeur decoupeur;
    uint64_t recus = 0;
    bool hors_pas = false;
    // The server keeps its clients while its interface is unplugged, and
    // sends nothing: only the silence tells. Before the first packet the
    // state stays what it was (a server holding its first reply is no
    // silent interface yet).
    bool muette = false;
    int64_t dernier_paquet = 0;
    int64_t intervalle = 0;  // the usual interval between packets, smoothed
    unsigned char buf[4096];
    servi = false;
    const auto packets = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " packet" : " packets"); };
    for (;;) {
        pollfd f[2] = {{fd, POLLIN, 0}, {p.arret, POLLIN, 0}};
        int attente = -1;
        if (recus > 0 && !muette)
            attente = static_cast<int>(std::max<int64_t>(
                0, dernier_paquet + std::max<int64_t>(muette_ms, muette_cycles * intervalle) - horloge_ms()));
        const int r = poll(f, 2, attente);
        if (r < 0 && errno == EINTR) continue;
        if (f[1].revents) return Issue::arret;
        if (r == 0) {
            muette = true;
            std::fprintf(stderr, "%s: server %s: no packet for %lld s: its interface is silent\n", prog,
                         nom_serveur(o).c_str(), static_cast<long long>((horloge_ms() - dernier_paquet) / 1000));
            change_etat(p, interface_muette);
            continue;
        }
        const ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (k <= 0) {
            const std::string comment = k == 0 ? "closed" : std::string("failed: ") + std::strerror(errno);
            if (recus == 0 && decoupeur.en_cours() == 0)
                std::fprintf(stderr, "%s: server %s: the connection %s before any packet\n", prog,
                             nom_serveur(o).c_str(), comment.c_str());
            else
                std::fprintf(stderr, "%s: server %s: the connection %s after %s\n", prog, nom_serveur(o).c_str(),
                             comment.c_str(), packets(recus).c_str());
            return Issue::fermee;
        }
        if (recus == 0 && decoupeur.en_cours() == 0 && !ouvre_un_paquet(buf[0])) {
            // A full server's text, or something that is no lanquet5 server.
            std::string texte(reinterpret_cast<const char*>(buf), std::min(static_cast<size_t>(k), texte_max));
            lit_texte(fd, p, texte);
            if (est_texte_occupe(texte)) {
                std::fprintf(stderr, "%s: server %s is busy, all its places are taken; it says: %s\n", prog,
                             nom_serveur(o).c_str(), lisible(texte).c_str());
                change_etat(p, occupe + "\n" + cp1252_vers_utf8(texte));
            } else {
                std::fprintf(stderr, "%s: server %s is no lanquet5 server; it sent %zu bytes: %s\n", prog,
                             nom_serveur(o).c_str(), texte.size(), lisible(texte).c_str());
                change_etat(p, hors_ligne);
            }
            return Issue::refusee;
        }
        decoupeur.ajoute(buf, static_cast<size_t>(k), [&](const unsigned char* paquet) {
            if (hors_pas) return;
            if (!ouvre_un_paquet(paquet[0])) {
                hors_pas = true;
                return;
            }
            const int64_t t = horloge_ms();
            // The gap across a silence is no usual interval.
            if (recus > 0 && !muette) intervalle = (7 * intervalle + (t - dernier_paquet)) / 8;
            dernier_paquet = t;
            if (recus++ == 0 || muette) {
                std::fprintf(stderr, "%s: server %s: packets coming%s\n", prog, nom_serveur(o).c_str(),
                             muette ? " again" : "");
                muette = false;
                change_etat(p, en_ligne);
            }
            passe_paquet(p, paquet);
        });
        servi = recus > 0;
        if (hors_pas) {
            std::fprintf(stderr, "%s: server %s: after %s, one does not start with 00: the stream is out of step\n",
                         prog, nom_serveur(o).c_str(), packets(recus).c_str());
            return Issue::fermee;
        }
    }
}

void fil_serveur(const Options& o, Passage& p) {
    int delai = delai_min_ms;
    std::string derniere_raison;
    for (;;) {
        std::string raison;
        const int fd = connecte_serveur(o, p, raison);
        if (fd < 0 && raison.empty()) return;
        if (fd >= 0) {
            derniere_raison.clear();
            bool servi = false;
            const Issue issue = relaie_connexion(fd, o, p, servi);
            close(fd);
            if (issue == Issue::arret) return;
            if (issue == Issue::fermee) change_etat(p, hors_ligne);
            if (servi) delai = delai_min_ms;
        } else {
            change_etat(p, hors_ligne);
            // Said once, not at every try, while it stays the same.
            if (raison != derniere_raison)
                std::fprintf(stderr, "%s: cannot connect to server %s: %s; trying again, every %d s at most\n", prog,
                             nom_serveur(o).c_str(), raison.c_str(), delai_max_ms / 1000);
            derniere_raison = raison;
        }
        if (!patiente(p, delai)) return;
        delai = std::min(delai * 2, delai_max_ms);
    }
}

// ---------------------------------------------------------------- JSON

// A channel's name or unit holds no '"' nor control character (the parser
// refuses them), but may hold a backslash.
std::string json_texte(std::string_view t) {
    std::string out = "\"";
    for (unsigned char c : t) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

// A measured value, written as the readers' CSV writes it (%.10g). A huge
// a times a large raw value may overflow: JSON has no infinity, so null.
std::string json_valeur(double v) {
    if (!std::isfinite(v)) return "null";
    char s[32];
    std::snprintf(s, sizeof s, "%.10g", v);
    return s;
}

// A coefficient, in the fewest digits that read back to the same double,
// so that a page decoding the raw packet with it gets the relay's values.
std::string json_exact(double v) {
    char s[32];
    const auto [fin, ec] = std::to_chars(s, s + sizeof s, v);
    return ec == std::errc() ? std::string(s, fin) : "null";
}

std::string json_paquet(const PaquetRecu& r, const std::vector<Voie>& voies) {
    const Paquet paquet = decode_paquet(r.octets.data());
    std::string j =
        "{\"tick\": " + std::to_string(paquet.tick) + ", \"heure\": \"" + heure_iso(r.heure_ms) + "\", \"octets\": [";
    for (size_t i = 0; i < releve_len; ++i) j += (i ? ", " : "") + std::to_string(paquet.releve[i]);
    j += ']';
    if (!voies.empty()) {
        j += ", \"voies\": [";
        for (size_t i = 0; i < voies.size(); ++i) {
            const Voie& v = voies[i];
            j += (i ? ", {\"nom\": " : "{\"nom\": ") + json_texte(v.nom) +
                 ", \"valeur\": " + json_valeur(v.valeur(paquet.releve.data())) +
                 ", \"unite\": " + json_texte(v.unite) + "}";
        }
        j += ']';
    }
    return j + '}';
}

// What the channels file said, for the pages: enough to decode the raw
// packets themselves. Empty without channels, which clears what an earlier
// run with them left retained.
std::string json_voies(const std::vector<Voie>& voies) {
    if (voies.empty()) return {};
    std::string j = "{\"voies\": [";
    for (size_t i = 0; i < voies.size(); ++i) {
        const Voie& v = voies[i];
        j += (i ? ", {\"nom\": " : "{\"nom\": ") + json_texte(v.nom) + ", \"unite\": " + json_texte(v.unite) +
             ", \"octets\": [" + std::to_string(v.premier) + ", " + std::to_string(v.dernier) + "], \"ordre\": \"" +
             (v.gros ? "gros" : "petit") + "\", \"a\": " + json_exact(v.a) + ", \"b\": " + json_exact(v.b) + "}";
    }
    return j + "]}";
}

// ---------------------------------------------------------------- the broker's side

enum class EtatBroker { deconnecte, connexion, pret };

// Why packets were not relayed; each cause is counted and told apart.
enum Cause { absent, muet, lent, coupure, retenu, n_causes };

// 128 random bits in hex, drawn once per relay.
std::string jeton_de_sonde() {
    std::random_device alea;
    std::string t;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        const uint32_t v = alea();
        for (int k = 0; k < 8; ++k) t += hex[(v >> (4 * k)) & 15];
    }
    return t;
}

struct Broker {
    Broker(const Options& opts, Passage& passage)
        : o(opts),
          p(passage),
          t_paquet(o.prefixe + "/paquet"),
          t_json(o.prefixe + "/json"),
          t_etat(o.prefixe + "/etat"),
          t_sonde(o.prefixe + "/sonde"),
          t_voies(o.prefixe + "/voies"),
          voies(json_voies(o.voies)),
          jeton(jeton_de_sonde()) {}
    const Options& o;
    Passage& p;
    mosquitto* mosq = nullptr;
    std::string t_paquet, t_json, t_etat, t_sonde, t_voies;
    const std::string voies;  // the retained message on t_voies
    // What the probes carry, to know ours among what comes back. Not the
    // client id: every reader sees the probes, and a student who connects
    // with the relay's id makes the broker drop the relay.
    const std::string jeton;
    bool voies_publiees = false;  // on this connection
    EtatBroker etat = EtatBroker::deconnecte;
    bool jamais_connecte = true;
    int delai = delai_min_ms;
    int64_t prochain_essai = 0;
    int en_vol = 0;  // messages handed over, not yet written
    // The message ids of the packets handed over and not yet written, in
    // order: lost with the connection if it goes.
    std::deque<int> paquets_en_vol;
    // A message the library wrote at once, inside mosquitto_publish, before
    // its id was known here.
    int ecrit_aussitot = -1;
    std::array<uint64_t, n_causes> perdus{};
    std::array<uint64_t, n_causes> perdus_annonces{};
    int64_t dernier_rapport = 0;
    // The probe: the one waiting for its PUBACK (-1: none), when it left,
    // and when the newest acknowledged one left.
    int sonde_mid = -1;
    int64_t sonde_envoi = 0;
    int64_t confirme = 0;
    // Packets handed over before the probe waiting for its PUBACK, and
    // since: those the broker has not confirmed yet.
    uint64_t avant_sonde = 0;
    uint64_t depuis_sonde = 0;
    bool muet = false;  // packets dropped: no answer for silence_ms
    std::string derniere_raison;
    std::string refus;        // why the broker refused the connection
    std::string detail;       // the library's last error report, if any
    std::string etat_publie;  // the state this connection last published
    bool fin = false;         // leaving: the disconnect is ours
    // The check of the probes coming back, on this connection.
    int abonnement_mid = -1;        // the SUBSCRIBE awaiting its SUBACK
    bool abonne = false;            // the SUBACK granted it
    int64_t abonne_depuis = 0;      // when
    bool echo = false;              // a probe of ours came back
    int sondes_sans_echo = 0;       // acknowledged since the SUBACK, none back
    bool ecriture_refusee = false;  // told; the relay ends
};

std::string nom_broker(const Options& o) {
    const bool v6 = o.broker.find(':') != std::string::npos;
    return (v6 ? "[" + o.broker + "]" : o.broker) + ":" + std::to_string(o.broker_port);
}

std::string secondes(int64_t ms) {
    char s[32];
    std::snprintf(s, sizeof s, "%.1f s", static_cast<double>(ms) / 1000.0);
    return s;
}

// Tells the packets dropped for one cause since it was last told.
void annonce(Broker& b, Cause c, const std::string& pourquoi) {
    const uint64_t n = b.perdus[c] - b.perdus_annonces[c];
    if (n == 0) return;
    b.perdus_annonces[c] = b.perdus[c];
    std::fprintf(stderr, "%s: broker %s: %llu packet%s not relayed: %s\n", prog, nom_broker(b.o).c_str(),
                 static_cast<unsigned long long>(n), n == 1 ? "" : "s", pourquoi.c_str());
}

std::string sans_reponse(int64_t ms) {
    return "it takes them slower than they come, or not at all: no answer for " + secondes(ms);
}

void annonce_tout(Broker& b) {
    const int64_t t = horloge_ms();
    annonce(b, absent, "the broker was away");
    annonce(b, muet, b.muet ? sans_reponse(t - b.confirme) : "the broker did not answer");
    annonce(b, lent, "it takes them slower than they come");
    annonce(b, coupure, "they were not yet written when the connection to the broker was lost");
    annonce(b, retenu, "the relay's broker side was held up (a name look-up or a TLS handshake)");
    b.dernier_rapport = t;
}

// The connection is gone: what libmosquitto still held for it is lost, and
// a silence in progress ends with it.
void perd_la_connexion(Broker& b) {
    // Written to the socket but unconfirmed: the broker may still read them
    // once it wakes, or drop them with the connection; nobody can tell here.
    const uint64_t non_confirmes = b.avant_sonde + b.depuis_sonde;
    const uint64_t ecrits = non_confirmes - std::min<uint64_t>(non_confirmes, b.paquets_en_vol.size());
    if (ecrits)
        std::fprintf(stderr,
                     "%s: broker %s: %llu packet%s sent since its last answer may not have reached it: the connection "
                     "was lost before it confirmed them\n",
                     prog, nom_broker(b.o).c_str(), static_cast<unsigned long long>(ecrits), ecrits == 1 ? "" : "s");
    b.avant_sonde = b.depuis_sonde = 0;
    b.perdus[coupure] += b.paquets_en_vol.size();
    b.paquets_en_vol.clear();
    b.en_vol = 0;
    b.sonde_mid = -1;
    if (b.muet) annonce(b, muet, "the broker did not answer for " + secondes(horloge_ms() - b.confirme));
    b.muet = false;
    annonce(b, coupure, "they were not yet written when the connection to the broker was lost");
}

void echec_broker(Broker& b, std::string raison) {
    if (b.etat != EtatBroker::deconnecte) perd_la_connexion(b);
    b.etat = EtatBroker::deconnecte;
    // The library's own report says more (which certificate check failed).
    if (!b.detail.empty()) raison = b.detail;
    b.detail.clear();
    if (raison != b.derniere_raison)
        std::fprintf(stderr, "%s: broker %s: %s; trying again, every %d s at most\n", prog, nom_broker(b.o).c_str(),
                     raison.c_str(), delai_max_ms / 1000);
    b.derniere_raison = raison;
    b.prochain_essai = horloge_ms() + b.delai;
    b.delai = std::min(b.delai * 2, delai_max_ms);
}

std::string texte_erreur(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    // The library's own text for it is "Unknown error.".
    if (rc == MOSQ_ERR_KEEPALIVE)
        return "no answer from the broker within the MQTT keep-alive (" + std::to_string(keepalive_s) + " s, twice)";
    const std::string texte = mosquitto_strerror(rc);
    if (texte == "Unknown error.") return "error " + std::to_string(rc) + " of the MQTT library";
    return texte;
}

void sur_connexion(mosquitto*, void* obj, int rc) {
    Broker& b = *static_cast<Broker*>(obj);
    if (rc != 0) {
        // The broker hangs up next; the disconnect callback schedules the retry.
        b.refus = mosquitto_connack_string(rc);
        return;
    }
    b.etat = EtatBroker::pret;
    b.delai = delai_min_ms;
    b.derniere_raison.clear();
    b.etat_publie.clear();
    b.voies_publiees = false;
    b.abonne = b.echo = false;
    b.sondes_sans_echo = 0;
    if (mosquitto_subscribe(b.mosq, &b.abonnement_mid, b.t_sonde.c_str(), 0) != MOSQ_ERR_SUCCESS) b.abonnement_mid = -1;
    // The CONNACK is an answer: the broker has handled the CONNECT.
    b.confirme = horloge_ms();
    b.sonde_mid = -1;
    b.avant_sonde = b.depuis_sonde = 0;
    b.muet = false;
    std::fprintf(stderr, "%s: broker %s: connected, publishing under %s/\n", prog, nom_broker(b.o).c_str(),
                 b.o.prefixe.c_str());
    annonce_tout(b);
}

void sur_deconnexion(mosquitto*, void* obj, int rc) {
    Broker& b = *static_cast<Broker*>(obj);
    if (b.fin) return;
    if (b.etat == EtatBroker::pret) {
        std::fprintf(stderr, "%s: broker %s: connection lost\n", prog, nom_broker(b.o).c_str());
        b.derniere_raison.clear();
    }
    std::string raison = b.refus.empty() ? texte_erreur(rc) : "refused the connection: " + b.refus;
    b.refus.clear();
    echec_broker(b, raison);
}

// The library reports TLS failures only here.
void sur_journal(mosquitto*, void* obj, int niveau, const char* texte) {
    if (niveau == MOSQ_LOG_ERR && texte) static_cast<Broker*>(obj)->detail = texte;
}

// The broker took the probes and handed none back: its ACL drops them.
void dit_ecriture_refusee(Broker& b) {
    b.ecriture_refusee = true;
    const std::string cause =
        b.o.a_user ? "does not let the user '" + b.o.user + "' write " + b.o.prefixe + "/# (or read it)"
                   : "does not let anonymous clients write " + b.o.prefixe +
                         "/#, and no --user was given: give the relay's user with --user and --password-file";
    std::fprintf(stderr,
                 "%s: broker %s: what the relay publishes reaches nobody: the broker acknowledged %d of its probes on "
                 "%s and delivered none back to the relay's own subscription. Most likely the broker's ACL %s. "
                 "Ending with status %d\n",
                 prog, nom_broker(b.o).c_str(), echo_sondes, b.t_sonde.c_str(), cause.c_str(), exit_ecriture_refusee);
}

// QoS 0: called once the message is written to the socket. QoS 1 (the
// probe): once the broker's PUBACK came.
void sur_publication(mosquitto*, void* obj, int mid) {
    Broker& b = *static_cast<Broker*>(obj);
    if (mid == b.sonde_mid) {
        b.sonde_mid = -1;
        b.avant_sonde = 0;
        const int64_t silence = horloge_ms() - b.confirme;
        b.confirme = b.sonde_envoi;
        if (b.abonne && !b.echo && b.sonde_envoi >= b.abonne_depuis && ++b.sondes_sans_echo == echo_sondes)
            dit_ecriture_refusee(b);
        if (b.muet) {
            // It is awake and reading again: what followed this probe (the
            // packets of the half second before the silence was seen) it
            // handles next, and the next probe confirms them.
            b.confirme = horloge_ms();
            b.muet = false;
            std::fprintf(stderr, "%s: broker %s: answers again after %s\n", prog, nom_broker(b.o).c_str(),
                         secondes(silence).c_str());
            annonce(b, muet, "the broker did not answer for " + secondes(silence));
        }
        return;
    }
    if (!b.paquets_en_vol.empty() && b.paquets_en_vol.front() == mid)
        b.paquets_en_vol.pop_front();
    else
        b.ecrit_aussitot = mid;
    if (b.en_vol > 0) --b.en_vol;
}

void sur_abonnement(mosquitto*, void* obj, int mid, int n, const int* accordes) {
    Broker& b = *static_cast<Broker*>(obj);
    if (mid != b.abonnement_mid) return;
    b.abonnement_mid = -1;
    // 0x80: refused. The relay may still be let write without reading;
    // then nothing tells whether its messages get through.
    if (n < 1 || accordes[0] >= 0x80) {
        std::fprintf(stderr,
                     "%s: broker %s: it refused the relay's subscription to its own probes on %s, so the relay "
                     "cannot check that its messages reach subscribers\n",
                     prog, nom_broker(b.o).c_str(), b.t_sonde.c_str());
        return;
    }
    b.abonne = true;
    b.abonne_depuis = horloge_ms();
}

void sur_message(mosquitto*, void* obj, const mosquitto_message* m) {
    Broker& b = *static_cast<Broker*>(obj);
    if (!m->topic || b.t_sonde != m->topic) return;
    if (std::string_view(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)) == b.jeton)
        b.echo = true;
}

void essaie_broker(Broker& b) {
    // Whatever libmosquitto still held for the old connection, it drops now.
    b.en_vol = 0;
    b.paquets_en_vol.clear();
    const int rc = b.jamais_connecte ? mosquitto_connect_async(b.mosq, b.o.broker.c_str(), b.o.broker_port, keepalive_s)
                                     : mosquitto_reconnect_async(b.mosq);
    b.jamais_connecte = false;
    if (rc != MOSQ_ERR_SUCCESS) {
        echec_broker(b, texte_erreur(rc));
        return;
    }
    const int sock = mosquitto_socket(b.mosq);
    if (sock < 0) {
        echec_broker(b, "no socket");
        return;
    }
    // The kernel's own buffer would otherwise grow to megabytes for a broker
    // that stops reading: seconds of stale packets, sent when it wakes up.
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &tampon_broker, sizeof tampon_broker);
    b.etat = EtatBroker::connexion;
}

// The message id, or -1 if the library would not take it.
int publie(Broker& b, const std::string& topic, const void* donnees, size_t n, bool retenu, int qos = 0) {
    int mid = 0;
    // Counted first: the library may write it, and say so, before it returns.
    if (qos == 0) ++b.en_vol;
    b.ecrit_aussitot = -1;
    const int rc = mosquitto_publish(b.mosq, &mid, topic.c_str(), static_cast<int>(n), donnees, qos, retenu);
    if (rc != MOSQ_ERR_SUCCESS) {
        if (qos == 0 && b.en_vol > 0) --b.en_vol;
        return -1;
    }
    return mid;
}

// Sends the next probe when it is time, and stops the packets once the
// broker has not answered for silence_ms.
void sonde(Broker& b) {
    if (b.etat != EtatBroker::pret) return;
    const int64_t t = horloge_ms();
    if (b.sonde_mid < 0 && t >= b.confirme + sonde_ms) {
        b.sonde_envoi = t;
        b.sonde_mid = publie(b, b.t_sonde, b.jeton.data(), b.jeton.size(), false, 1);
        if (b.sonde_mid >= 0) {
            b.avant_sonde += b.depuis_sonde;
            b.depuis_sonde = 0;
        }
    }
    if (!b.muet && t - b.confirme > silence_ms) {
        b.muet = true;
        b.dernier_rapport = t;
        std::fprintf(stderr,
                     "%s: broker %s: no answer for %s: it takes packets slower than they come, or not at all; "
                     "they are dropped until it answers\n",
                     prog, nom_broker(b.o).c_str(), secondes(t - b.confirme).c_str());
    }
}

// How long the loop may sleep before the probe needs it.
int64_t attente_sonde(const Broker& b) {
    if (b.etat != EtatBroker::pret || b.muet) return 1000;
    const int64_t t = horloge_ms();
    const int64_t silence = b.confirme + silence_ms + 1 - t;
    return b.sonde_mid < 0 ? std::min(b.confirme + sonde_ms - t, silence) : silence;
}

void publie_paquet(Broker& b, const PaquetRecu& r) {
    if (b.etat != EtatBroker::pret) {
        ++b.perdus[absent];
        return;
    }
    if (b.muet || horloge_ms() - b.confirme > silence_ms) {
        ++b.perdus[muet];
        return;
    }
    if (b.en_vol + 2 > en_vol_max) {
        ++b.perdus[lent];
        return;
    }
    const std::string json = json_paquet(r, b.o.voies);
    const int mid = publie(b, b.t_paquet, r.octets.data(), r.octets.size(), false);
    if (mid < 0) {
        ++b.perdus[absent];
        return;
    }
    if (b.ecrit_aussitot != mid) b.paquets_en_vol.push_back(mid);
    ++b.depuis_sonde;
    publie(b, b.t_json, json.data(), json.size(), false);
}

// Takes what the server's thread handed over; the state first, since it
// was set before the packets that followed it.
void prend_le_passage(Broker& b) {
    std::deque<PaquetRecu> paquets;
    std::string etat;
    {
        std::lock_guard<std::mutex> g(b.p.m);
        paquets.swap(b.p.paquets);
        etat = b.p.etat;
        b.perdus[retenu] += b.p.debordes;
        b.p.debordes = 0;
    }
    // Before the first packet, so that a page decodes it by its channels;
    // again on each connection, since a broker restarted without its
    // persistence file has forgotten it.
    if (b.etat == EtatBroker::pret && !b.voies_publiees)
        b.voies_publiees = publie(b, b.t_voies, b.voies.data(), b.voies.size(), true) >= 0;
    // Even to a silent broker: the last state is the one it keeps.
    if (b.etat == EtatBroker::pret && etat != b.etat_publie) {
        if (publie(b, b.t_etat, etat.data(), etat.size(), true) >= 0) b.etat_publie = etat;
    }
    for (const PaquetRecu& r : paquets) publie_paquet(b, r);
}

// Writes what libmosquitto holds until it is all out or `ms` passed.
void vide_sortie(Broker& b, int ms) {
    const int64_t fin = horloge_ms() + ms;
    while (mosquitto_socket(b.mosq) >= 0 && mosquitto_want_write(b.mosq)) {
        const int64_t reste = fin - horloge_ms();
        if (reste <= 0) return;
        pollfd f{mosquitto_socket(b.mosq), POLLOUT, 0};
        if (poll(&f, 1, static_cast<int>(reste)) < 0 && errno != EINTR) return;
        if (mosquitto_loop_write(b.mosq, 1) != MOSQ_ERR_SUCCESS) return;
    }
}

void au_revoir(Broker& b) {
    if (b.etat == EtatBroker::pret) {
        // A clean disconnect keeps the broker from sending the will: say it first.
        publie(b, b.t_etat, hors_ligne.data(), hors_ligne.size(), true);
        vide_sortie(b, adieu_ms);
        b.fin = true;
        mosquitto_disconnect(b.mosq);
        vide_sortie(b, adieu_ms);
    }
    b.perdus[coupure] += b.paquets_en_vol.size();
    b.paquets_en_vol.clear();
    annonce_tout(b);
}

int fil_broker(const Options& o, Passage& p, int signaux) {
    Broker b(o, p);
    b.mosq = mosquitto_new(o.id.c_str(), true, &b);
    if (!b.mosq) {
        std::fprintf(stderr, "%s: cannot create the MQTT client: %s\n", prog, std::strerror(errno));
        return exit_failure;
    }
    mosquitto_int_option(b.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // One packet a message, each sent at once: no waiting to fill a segment.
    mosquitto_int_option(b.mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(b.mosq, sur_connexion);
    mosquitto_disconnect_callback_set(b.mosq, sur_deconnexion);
    mosquitto_publish_callback_set(b.mosq, sur_publication);
    mosquitto_log_callback_set(b.mosq, sur_journal);
    mosquitto_subscribe_callback_set(b.mosq, sur_abonnement);
    mosquitto_message_callback_set(b.mosq, sur_message);
    int rc =
        mosquitto_will_set(b.mosq, b.t_etat.c_str(), static_cast<int>(hors_ligne.size()), hors_ligne.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && o.a_user)
        rc = mosquitto_username_pw_set(b.mosq, o.user.c_str(), o.a_password ? o.password.c_str() : nullptr);
    if (rc == MOSQ_ERR_SUCCESS && !o.cafile.empty())
        rc = mosquitto_tls_set(b.mosq, o.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "%s: cannot set up the MQTT client: %s\n", prog, texte_erreur(rc).c_str());
        mosquitto_destroy(b.mosq);
        return exit_failure;
    }

    for (;;) {
        const int64_t t = horloge_ms();
        if (b.etat == EtatBroker::deconnecte && t >= b.prochain_essai) essaie_broker(b);
        int64_t attente = attente_sonde(b);
        if (b.etat == EtatBroker::deconnecte) attente = b.prochain_essai - horloge_ms();
        pollfd f[3] = {{signaux, POLLIN, 0}, {p.reveil_broker, POLLIN, 0}, {-1, 0, 0}};
        const int sock = mosquitto_socket(b.mosq);
        if (b.etat != EtatBroker::deconnecte && sock >= 0) {
            f[2].fd = sock;
            f[2].events = static_cast<short>(POLLIN | (mosquitto_want_write(b.mosq) ? POLLOUT : 0));
        }
        if (poll(f, 3, static_cast<int>(std::clamp<int64_t>(attente, 0, 1000))) < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", prog, std::strerror(errno));
            break;
        }
        if (f[0].revents || b.ecriture_refusee) break;
        if (f[2].fd >= 0 && f[2].revents) {
            // Each call reports a lost connection through the disconnect callback.
            if (f[2].revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(b.mosq, 1);
            if ((f[2].revents & POLLOUT) && mosquitto_socket(b.mosq) >= 0) mosquitto_loop_write(b.mosq, 1);
        }
        if (b.etat != EtatBroker::deconnecte) {
            mosquitto_loop_misc(b.mosq);
            if (mosquitto_socket(b.mosq) < 0 && b.etat != EtatBroker::deconnecte) echec_broker(b, "connection closed");
        }
        if (f[1].revents) vide_reveil(p.reveil_broker);
        sonde(b);
        prend_le_passage(b);
        // A probe or a state just handed over leaves now, not at the next wake-up.
        if (b.etat != EtatBroker::deconnecte && mosquitto_socket(b.mosq) >= 0 && mosquitto_want_write(b.mosq))
            mosquitto_loop_write(b.mosq, 1);
        if (b.etat == EtatBroker::pret && horloge_ms() - b.dernier_rapport >= rapport_ms) annonce_tout(b);
    }
    au_revoir(b);
    mosquitto_destroy(b.mosq);
    return b.ecriture_refusee ? exit_ecriture_refusee : exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
    mosquitto_lib_init();
    const Options o = parse_options(argc, argv);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    // A broker or a server that resets is a failed write, not the end of the relay.
    signal(SIGPIPE, SIG_IGN);
    // The signals that end the relay are read by the broker's thread alone;
    // blocked before the server's thread starts, so it inherits the mask.
    sigset_t fin;
    sigemptyset(&fin);
    sigaddset(&fin, SIGTERM);
    sigaddset(&fin, SIGINT);
    pthread_sigmask(SIG_BLOCK, &fin, nullptr);
    const int signaux = signalfd(-1, &fin, SFD_CLOEXEC | SFD_NONBLOCK);
    Passage p;
    p.reveil_broker = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p.arret = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signaux < 0 || p.reveil_broker < 0 || p.arret < 0) {
        std::fprintf(stderr, "%s: cannot set up: %s\n", prog, std::strerror(errno));
        return exit_failure;
    }
    std::fprintf(stderr, "%s: relaying server %s to broker %s under %s/\n", prog, nom_serveur(o).c_str(),
                 nom_broker(o).c_str(), o.prefixe.c_str());
    std::thread serveur([&] { fil_serveur(o, p); });
    const int statut = fil_broker(o, p, signaux);
    reveille(p.arret);
    serveur.join();
    mosquitto_lib_cleanup();
    return statut;
}
