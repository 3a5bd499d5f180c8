// lanquet5-client: connects to a lanquet5 server and prints its measurement
// packets as they come, one line each, for a person or a spreadsheet.
//
// The stream has no framing of its own: 18-byte packets back to back, each
// starting with a zero byte. A server with no place left sends a line of
// Windows-1252 text instead and hangs up, so a first byte other than zero is
// that text (or something that is no lanquet5 server at all).

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fichier_neuf.h"
#include "port.h"
#include "prise.h"
#include "protocole/enregistrement.h"
#include "protocole/occupe.h"
#include "protocole/paquet.h"
#include "protocole/voies.h"

namespace {

constexpr const char* prog = "lanquet5-client";

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;  // no connection, connection lost, not a lanquet5 stream, recording failed
constexpr int exit_usage = 2;
constexpr int exit_busy = 3;

constexpr int connect_timeout_ms = 10'000;
// The busy text is a few dozen bytes and the server hangs up right after it;
// these bound what is kept and how long to wait for the end of it.
constexpr size_t text_max = 1024;
constexpr int text_wait_ms = 2'000;

void usage(FILE* f) {
    std::fprintf(f,
                 R"(Usage: %s [OPTION]... [HOST [PORT]]
Connects to a lanquet5 server (default localhost, port 2000) and prints one
line per measurement packet it sends:

  TICK  +MS ms  B0 B1 ... B12

TICK is the server's millisecond tick count when it sent the request, MS the
milliseconds since the previous packet by those ticks ("-" on the first line;
the count wraps at 2^32 and the difference is taken modulo that), and B0..B12
the 13 bytes of the interface's reply in hex, as received.

Options:
  --csv        comma-separated values with a header line:
               tick,heure_utc,ms_since_previous,b0,...,b12
               heure_utc is when the packet came, by this machine's clock,
               in UTC (e.g. 2026-12-13T08:05:01.123Z); the bytes in decimal,
               so that a spreadsheet reads them as numbers;
               ms_since_previous is empty on the first row
  --voies FILE decode the bytes with the channels FILE describes (one per
               line: name ; bytes ; order ; a ; b ; unit, value = a * raw + b):
               each line gets "  NAME=VALUE UNIT" per channel after the
               bytes, and --csv a column headed NAME (UNIT) per channel
               before b0, the value with 10 significant digits. A file with
               a fault is refused before connecting, its line and the reason
               told.
  --enregistre FILE
               also write each packet as it comes to FILE, with its receive
               time: a recording, which tavix-sim --rejoue plays back. Each
               line is flushed at once, so a run cut short keeps every packet
               but the one being written. FILE must not exist yet, so that no
               earlier recording is ever written over; it is removed again if
               no packet came.
  --count N    stop after N packets (N >= 1)
  --help       print this help and exit

A value may also be given as --count=N, --voies=FILE or --enregistre=FILE.

Packets go to standard output, messages to standard error. A server with
all its places taken answers with a text instead of packets: it is shown,
decoded from Windows-1252 to UTF-8 (a carriage return as \r, other control
bytes as \xHH), and the client ends.

Exit status:
  0  the --count packets were received
  1  no connection; the connection closed or failed before --count was
     reached, and so whenever the server ends a run without --count (a
     script can tell that from a completed count); data that is no
     lanquet5 packet stream; the recording could not be written
  2  bad option or argument: also a channels file with a fault, and a
     recording FILE that exists already or cannot be created
  3  the server was busy
)",
                 prog);
}

[[noreturn]] void bad_usage(const std::string& msg) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", prog, msg.c_str(), prog);
    std::exit(exit_usage);
}

struct Options {
    std::string host = "localhost";
    std::string port = "2000";
    bool csv = false;
    uint64_t count = 0;  // 0: no limit
    std::string voies_file;
    std::vector<Voie> voies;
    std::string recording;
};

uint64_t parse_count(const std::string& v) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc{} || p != v.data() + v.size() || n == 0)
        bad_usage("--count needs a whole number of at least 1, not '" + v + "'");
    return n;
}

std::string parse_port(const std::string& v) {
    int n = 0;
    if (!lit_port(v, n)) bad_usage("the port must be a number from 1 to 65535, not '" + v + "'");
    return std::to_string(n);
}

Options parse_options(int argc, char** argv) {
    Options o;
    int positional = 0;
    bool options_end = false;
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
            if (arg == "--help" && !has_value) {
                usage(stdout);
                std::exit(exit_ok);
            } else if (arg == "--csv" && !has_value) {
                o.csv = true;
            } else if (arg == "--count") {
                if (!has_value) {
                    if (i + 1 >= argc) bad_usage("--count needs a value");
                    value = argv[++i];
                }
                o.count = parse_count(value);
            } else if (arg == "--voies" || arg == "--enregistre") {
                if (!has_value) {
                    if (i + 1 >= argc) bad_usage(arg + " needs a file name");
                    value = argv[++i];
                }
                if (value.empty()) bad_usage(arg + " needs a file name");
                (arg == "--voies" ? o.voies_file : o.recording) = value;
            } else if (has_value && (arg == "--help" || arg == "--csv")) {
                bad_usage(arg + " takes no value");
            } else {
                bad_usage("unknown option '" + arg + "'");
            }
            continue;
        }
        switch (positional++) {
            case 0:
                if (arg.empty()) bad_usage("the host name is empty");
                o.host = arg;
                break;
            case 1: o.port = parse_port(arg); break;
            default: bad_usage("unexpected argument '" + arg + "'");
        }
    }
    if (!o.voies_file.empty()) {
        // The teacher's file, refused whole with its line named: a run that
        // decoded some channels wrongly would be worse than none.
        std::string error;
        auto voies = charge_voies(o.voies_file, error);
        if (!voies) {
            std::fprintf(stderr, "%s: %s\n", prog, error.c_str());
            std::exit(exit_usage);
        }
        o.voies = std::move(*voies);
    }
    return o;
}

// The recording of --enregistre: created before connecting, so that a
// mistyped name is told at once and not after the lesson.
class Recording {
public:
    ~Recording() {
        if (f_) std::fclose(f_);
    }

    // Creates the file with its heading, or exits with status 2.
    void create(const std::string& path) {
        f_ = cree_fichier_neuf(path);
        if (!f_ && errno == EEXIST)
            bad_usage(path + " already exists; a recording is never written over, give a new file name");
        if (!f_) bad_usage("cannot create " + path + ": " + std::strerror(errno));
        retire_a_l_interruption(path);
        path_ = path;
        if (!put(debut_enregistrement())) {
            const int e = errno;
            finish(false);
            bad_usage("cannot write " + path + ": " + std::strerror(e));
        }
    }
    bool active() const { return f_ != nullptr; }

    // One packet's line, flushed; false with the reason told on a failure.
    bool write(const PaquetRecu& p) {
        if (put(ligne_enregistrement(p))) {
            if (packets_++ == 0) garde_le_fichier();
            return true;
        }
        std::fprintf(stderr, "%s: cannot write the recording %s after %llu packets: %s\n", prog, path_.c_str(),
                     static_cast<unsigned long long>(packets_), std::strerror(errno));
        return false;
    }

    // Closes it; a file that holds no packet is no recording and would only
    // make the same command refuse its name next time. False if the last
    // lines could not be written.
    bool finish(bool tell = true) {
        if (!f_) return true;
        const bool ok = std::fclose(f_) == 0;
        const int e = errno;
        f_ = nullptr;
        if (packets_ == 0) {
            std::remove(path_.c_str());
            return true;
        }
        if (!ok && tell)
            std::fprintf(stderr, "%s: cannot write the recording %s: %s\n", prog, path_.c_str(), std::strerror(e));
        return ok;
    }

private:
    bool put(const std::string& s) {
        return std::fwrite(s.data(), 1, s.size(), f_) == s.size() && std::fflush(f_) == 0 && !std::ferror(f_);
    }

    FILE* f_ = nullptr;
    std::string path_;
    unsigned long long packets_ = 0;
};

// Connected, or false with the reason already told.
bool connect_to(const Options& o, Prise& prise) {
    std::string reason;
    bool unknown_host = false;
    if (prise.connecte(o.host, o.port, connect_timeout_ms, reason, unknown_host)) return true;
    if (unknown_host)
        std::fprintf(stderr, "%s: cannot find host %s: %s\n", prog, o.host.c_str(), reason.c_str());
    else
        std::fprintf(stderr, "%s: cannot connect to %s port %s: %s\n", prog, o.host.c_str(), o.port.c_str(),
                     reason.c_str());
    return false;
}

// How a read_full ended short of its count.
struct Arret {
    bool reset = false;
    std::string error;  // any other failure; empty for none
};

// Reads up to n bytes, as many as come before the end of the stream; `arret`
// says what cut it short.
size_t read_full(Prise& prise, unsigned char* buf, size_t n, Arret& arret) {
    size_t got = 0;
    arret = {};
    while (got < n) {
        size_t k = 0;
        const Reception r = prise.recoit(buf + got, n - got, -1, k, arret.error);
        if (r != Reception::donnees) {
            arret.reset = r == Reception::remise_a_zero;
            break;
        }
        got += k;
    }
    return got;
}

// Whatever else the peer sends before it hangs up, up to text_max bytes in
// all, waiting at most text_wait_ms for each piece.
void read_rest(Prise& prise, std::string& text) {
    char buf[256];
    std::string error;
    while (text.size() < text_max) {
        size_t k = 0;
        if (prise.recoit(buf, std::min(sizeof buf, text_max - text.size()), text_wait_ms, k, error) !=
            Reception::donnees)
            return;
        text.append(buf, k);
    }
}

// Windows-1252 to UTF-8 for a terminal: control characters and the five
// bytes the code page leaves undefined become escapes, so that nothing the
// server sent can move the cursor or go unseen.
std::string from_cp1252(std::string_view s) {
    std::string out;
    char esc[8];
    for (unsigned char b : s) {
        const char32_t c = cp1252(b);
        if (b == '\r') {
            out += "\\r";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\\') {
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

// printf's text of a number, in the "C" locale the client never leaves, so
// that the Python module's "%.10g" % v writes the same.
std::string number(const char* format, double v) {
    char s[64];
    std::snprintf(s, sizeof s, format, v);
    return s;
}

void print_packet(const Options& o, const Paquet& p, int64_t received_ms, bool has_prev, uint32_t prev) {
    const uint32_t tick = p.tick;
    const uint32_t dt = tick - prev;  // modulo 2^32: a wrap between the two is no jump
    std::string line;
    if (o.csv) {
        line = std::to_string(tick) + ',' + heure_iso(received_ms) + ',';
        if (has_prev) line += std::to_string(dt);
        for (const Voie& v : o.voies) line += ',' + number("%.10g", v.valeur(p.releve.data()));
        for (uint8_t b : p.releve) line += ',' + std::to_string(b);
    } else {
        char head[64];
        char d[16] = "-";
        if (has_prev) std::snprintf(d, sizeof d, "+%u", dt);
        std::snprintf(head, sizeof head, "%10u %7s ms ", tick, d);
        line = head;
        char hex[4];
        for (uint8_t b : p.releve) {
            std::snprintf(hex, sizeof hex, " %02x", b);
            line += hex;
        }
        for (const Voie& v : o.voies) {
            line += "  " + v.nom + '=' + number("%.6g", v.valeur(p.releve.data()));
            if (!v.unite.empty()) line += ' ' + v.unite;
        }
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
}

// Output is a pipe as often as a terminal: a reader at the other end
// should see each packet when it comes, and a failed write ends the run.
bool flush_output() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    std::fprintf(stderr, "%s: cannot write the output: %s\n", prog, std::strerror(errno));
    return false;
}

int run(const Options& o, Recording& recording) {
    Prise prise;
    if (!connect_to(o, prise)) return exit_failure;
    if (o.csv) {
        std::fputs("tick,heure_utc,ms_since_previous", stdout);
        for (const Voie& v : o.voies) std::printf(",%s", v.entete().c_str());
        for (size_t i = 0; i < releve_len; ++i) std::printf(",b%zu", i);
        std::fputc('\n', stdout);
        if (!flush_output()) return exit_failure;
    }

    unsigned char p[paquet_len];
    uint64_t received = 0;
    uint32_t prev = 0;
    const auto packets = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " packet" : " packets"); };
    for (;;) {
        if (o.count != 0 && received == o.count) return exit_ok;
        Arret arret;
        size_t n = read_full(prise, p, 1, arret);
        if (n == 1 && !ouvre_un_paquet(p[0])) {
            if (received != 0) {
                std::fprintf(stderr,
                             "%s: after %s, one starts with %02x instead of 00: the stream is "
                             "out of step\n",
                             prog, packets(received).c_str(), p[0]);
                return exit_failure;
            }
            std::string text(1, static_cast<char>(p[0]));
            read_rest(prise, text);
            prise.ferme();
            if (est_texte_occupe(text)) {
                std::fprintf(stderr, "%s: the server is busy, all its places are taken; it says:\n%s\n", prog,
                             from_cp1252(text).c_str());
                return exit_busy;
            }
            std::fprintf(stderr, "%s: this is not a lanquet5 server; it sent %zu bytes:\n%s\n", prog, text.size(),
                         from_cp1252(text).c_str());
            return exit_failure;
        }
        if (n == 1) n += read_full(prise, p + 1, paquet_len - 1, arret);
        if (n == paquet_len) {
            // The time it came, before anything else is done with it.
            PaquetRecu recu{maintenant_ms(), {}};
            std::copy(p, p + paquet_len, recu.octets.begin());
            // The recording first: a closed output (a pager quit) should not
            // cost it the packet.
            if (recording.active() && !recording.write(recu)) return exit_failure;
            const Paquet paquet = decode_paquet(p);
            print_packet(o, paquet, recu.heure_ms, received != 0, prev);
            if (!flush_output()) return exit_failure;
            prev = paquet.tick;
            ++received;
            continue;
        }
        prise.ferme();
        if (!arret.error.empty()) {
            std::fprintf(stderr, "%s: reading from the server after %s: %s\n", prog, packets(received).c_str(),
                         arret.error.c_str());
        } else if (n != 0) {
            std::fprintf(stderr,
                         "%s: the server %s the connection in the middle of a packet (%zu of %zu "
                         "bytes) after %s\n",
                         prog, arret.reset ? "reset" : "closed", n, paquet_len, packets(received).c_str());
        } else {
            std::fprintf(stderr, "%s: the server %s the connection after %s\n", prog, arret.reset ? "reset" : "closed",
                         packets(received).c_str());
        }
        return exit_failure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    prepare_sorties();
    ecritures_sans_signal();
    const Options o = parse_options(argc, argv);
    Recording recording;
    if (!o.recording.empty()) recording.create(o.recording);
    const int status = run(o, recording);
    const bool closed = recording.finish();
    return status == exit_ok && !closed ? exit_failure : status;
}
