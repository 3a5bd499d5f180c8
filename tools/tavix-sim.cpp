// tavix-sim: a stand-in for the Tavix measurement interface on a
// pseudo-terminal, so that the server and its tests can run without the
// hardware. It prints the slave device to open, answers the identification
// probe and each measurement request, and can misbehave on demand (no
// identification, short, late, missing or garbled replies, disappearing), or
// play back a session a reader recorded.
//
// One thread, one ppoll() loop: the master is read at all times, and every
// byte to send carries a deadline, so delays and line pacing never make the
// simulator miss what the server writes.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocole/enregistrement.h"
#include "protocole/paquet.h"
#include "protocole/releves_simules.h"

namespace {

constexpr const char* prog = "tavix-sim";

// 9600 baud, 8N2: start bit, 8 data bits, 2 stop bits = 11 bit times a byte.
// Times are kept as "byte n ends at start + n * 11e9 / 9600 ns", computed
// from the start each time so that rounding never accumulates.
constexpr int64_t line_num = 11'000'000'000;
constexpr int64_t line_den = 9600;
int64_t line_span(int64_t bytes) { return bytes * line_num / line_den; }

constexpr int64_t ms_ns = 1'000'000;
constexpr uint32_t max_ms = 3'600'000;  // an hour: more is surely a typo
constexpr uint32_t max_len = 65536;
// Replies waiting to go out. The server asks one at a time; a flood beyond
// this is dropped with a message rather than held without bound.
constexpr size_t max_pending = 1024;
// After the last reply of --exit-after, how long to let the server read it
// before the device disappears.
constexpr int64_t exit_grace_min_ns = 100 * ms_ns;
constexpr int64_t exit_grace_max_ns = 1000 * ms_ns;
// A replayed reply waits for its time in the recording, but never this long
// after its request: the server gives up on a reply after 500 ms, and a
// reply it missed would shift every one after it into the wrong cycle.
constexpr int64_t replay_hold_max_ns = 300 * ms_ns;
constexpr double max_speed = 1000;

volatile sig_atomic_t stop_signal = 0;
extern "C" void on_stop_signal(int sig) { stop_signal = sig; }
volatile sig_atomic_t released = 0;
extern "C" void on_release_signal(int) { released = 1; }
// Each SIGUSR2 pulls the device out or plugs it back in.
volatile sig_atomic_t unplug_toggles = 0;
extern "C" void on_unplug_signal(int) { unplug_toggles = unplug_toggles + 1; }

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A signal on one channel, as a physical quantity seen through the 12-bit
// converter would look. Times are in seconds, levels in converter counts.
enum class Forme { sinus, carre, echelon, charge, decharge, bruit, pendule };

struct Voie {
    Forme forme = Forme::sinus;
    double periode = 1;  // of an oscillation
    double amplitude = 1000;
    double decalage = 2048;
    double tau = 1;      // time constant of an RC circuit, or a pendulum's damping
    double instant = 1;  // of a step
    double reprise = 0;  // a one-off signal starts again every `reprise` s; 0: never
};

constexpr size_t nb_voies = 6;
constexpr double pi = 3.14159265358979323846;

struct Options {
    std::string link;
    bool no_id = false;
    uint32_t id_delay_ms = 0;
    bool id_lower = false;
    bool id_nul = false;
    std::optional<uint32_t> id_size;
    std::string id_text = "TAVIX LX4 simule\r";
    uint32_t reply_len = releve_len;
    uint32_t reply_delay_ms = 0;
    uint32_t late_every = 0;  // 0: never late
    std::optional<uint32_t> late_ms;
    uint32_t late_part = 0;  // bytes of a late reply that still go on time
    std::optional<uint32_t> stray_after;
    uint32_t noise_before = 0;  // 0: never
    uint32_t noise_after = 0;
    std::optional<uint32_t> silent_after;
    bool hold = false;
    std::optional<uint32_t> exit_after;
    bool garbage = false;
    bool pace = false;
    uint32_t fifo = 0;  // 0: each byte handed over as it lands
    std::string record;
    std::string log;
    bool verbose = false;
    std::array<std::optional<Voie>, nb_voies> voies;
    uint32_t nominal_ms = 50;
    bool nominal_given = false;
    std::string replay_file;
    std::vector<PaquetRecu> replay;
    double speed = 1;
    bool speed_given = false;
    bool loop = false;
};

void usage(FILE* f) {
    std::fprintf(f,
                 R"(Usage: %s [OPTION]...
Simulates the Tavix measurement interface on a pseudo-terminal. Prints the
slave device (e.g. /dev/pts/3) as the only line on standard output; open that
as the serial line. Runs until SIGTERM or SIGINT (exit status 0).

What it answers:
  "XERR\r"      identification probe: sends the identification reply
  "XSTOPS 0\r"  accepted, no answer
  the 21 bytes 40 0D 41 0D 42 0D 43 0D 44 0D 45 0D 46 0D 47 0D C0 0D D0 0D D1
                measurement request: sends a 13-byte measurement reply
  anything else is ignored.

Measurement reply to the k-th request (k from 0):
  byte 0        k modulo 256
  bytes 1..12   channels 0..5, 12-bit readings as 16-bit little-endian,
                channel j = (k * (j + 1) * 37 + j * 683) & 0x0FFF
                unless --voie gives it a signal

Signals (--voie): the k-th reply reads each signal at t = k * the nominal
period (--periode-nominale, default 50 ms: the server's cycle at its default
pause), not at the clock's time, so that the same k always gives the same
bytes, whatever the server's pace or the machine's load. Levels
are in converter counts, rounded, then clipped to 0..4095; times in seconds,
decimals with a point.
  --voie J=FORM[,KEY=VALUE]...
                     channel J (0..5) carries FORM, one of:
     sinus     decalage + amplitude * sin(2 pi t / periode)
     carre     decalage + amplitude for the first half of each periode,
               decalage - amplitude for the second
     echelon   decalage until t = instant, decalage + amplitude from then on
     charge    decalage + amplitude * (1 - exp(-t / tau)), a capacitor charging
     decharge  decalage + amplitude * exp(-t / tau), discharging
     bruit     decalage + noise within +-amplitude (bell-shaped, the same
               for the same k and channel)
     pendule   decalage + amplitude * exp(-t / tau) * cos(2 pi t / periode),
               a damped pendulum let go at t = 0
                     KEY: periode (sinus, carre, pendule; default 1),
                     amplitude (0..4095, default 1000), decalage (0..4095;
                     default 2048, 0 for echelon, charge and decharge), tau
                     (charge, decharge: default 1; pendule: default 5),
                     instant (echelon, default 1), reprise (echelon, charge,
                     decharge, pendule: start again every reprise seconds;
                     default never). E.g. --voie 0=sinus,periode=2,amplitude=1000
  --periode-nominale MS
                     the time between two requests that the signals assume,
                     1..3600000 ms (default 50)

Replay (--rejoue): the replies are those of a recording made by
lanquet5-client --enregistre, in its order, each request answered with the
next one (the 13 reply bytes of its packet), at the recording's own pace:
reply i is not sent before start + (t_i - t_0) / SPEED, start being when the
request for the first one came, t_i its receive time in the recording; yet
never later than 300 ms after its request, so the server misses none. A
server slower than the recording plays it slower; none is skipped or sent
twice. After the last one the interface falls silent (the probe is still
answered), unless --boucle.
  --rejoue FILE      answer with the replies recorded in FILE; not with
                     --garbage, --voie or --periode-nominale
  --vitesse SPEED    play SPEED times as fast, above 0 and at most 1000,
                     decimals with a point (default 1)
  --boucle           after the last reply, start again from the first

Options (a value may also be given as --option=VALUE):
  --link PATH        also make a symbolic link PATH to the slave (an existing
                     symbolic link there is replaced); removed on exit
  --no-id            never answer the identification probe
  --id-delay MS      answer the probe MS milliseconds after it arrived
  --id-lower         write the token "TAVIX" of the reply in lower case
  --id-nul           put a zero byte just before the token
  --id-size N        pad the reply with '.' to N bytes in all (or cut it to N)
  --id-text TEXT     identification reply text, default "TAVIX LX4 simule\r";
                     escapes \r \n \t \0 \\ \xHH are understood; the --id-*
                     options above apply to it
  --reply-len N      measurement reply length: N < 13 sends only the first N
                     bytes, N > 13 adds N-13 bytes 0xEE after the 13 (default 13)
  --reply-delay MS   wait MS milliseconds before answering each request
  --late-every K     every K-th reply (k+1 a multiple of K) is late by
  --late-ms MS         a further MS milliseconds; give both together
  --late-part N      of such a late reply, the first N bytes go on time and
                     only the rest is late
  --stray-after N    one stray byte 0x5A follows the N-th reply
  --noise-before K   every K-th reply (k+1 a multiple of K) comes right after
                     two noise bytes 0x5A, as if the line had picked them up
  --noise-after K    every K-th reply is followed at once by two noise bytes
  --silent-after N   answer the first N requests, then none (the probe still is)
  --hold             leave measurement requests unanswered, and uncounted, until
                     SIGUSR1 arrives; k and --silent-after count from then
  --exit-after N     exit once N requests are answered and the server has
                     read the last reply (at most 1 s later): the device vanishes
  --garbage          replies are pseudo-random bytes from a fixed seed, the
                     same for the same k, instead of readings (same lengths);
                     not with --voie
  --pace             deliver bytes at the line rate, 9600 baud 8N2 (11 bit
                     times, 1145.83 us a byte), both ways: a request counts as
                     received only when a real line would have carried it all
  --fifo N           with --pace, hand the bytes over as a UART's receive FIFO
                     does: N at a time as they land, and what is left once
                     the line has been quiet four characters' time
  --record FILE      append every byte received from the server to FILE, raw,
                     as it arrives
  --log FILE         append one line per measurement reply sent, when its last
                     byte is written: "k t_ns hex r_ns", t_ns on
                     CLOCK_MONOTONIC, hex lower case without spaces, "-" for
                     an empty reply, r_ns when its request had all arrived
  --verbose          report what happens on standard error

SIGUSR2 pulls the device out as an adapter's removal does: the pseudo-terminal
closes (the server's line hangs up and its node goes), the --link goes, and a
reply under way is lost. The next SIGUSR2 plugs in a new pseudo-terminal, points
the --link at it, and prints its path as a further line; replies go on counting
from where they were.
  --help             print this help and exit

Exit status: 0 after a signal or --exit-after, 1 on a failure of the
pseudo-terminal or of a file written, 2 on a bad option or a recording
that cannot be replayed.
)",
                 prog);
}

[[noreturn]] void bad_option(const std::string& msg) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", prog, msg.c_str(), prog);
    std::exit(2);
}

uint32_t parse_number(const std::string& opt, const std::string& value, uint32_t min, uint32_t max) {
    uint32_t v = 0;
    const char* b = value.data();
    const char* e = b + value.size();
    auto [p, ec] = std::from_chars(b, e, v);
    if (value.empty() || (ec != std::errc{} && ec != std::errc::result_out_of_range) || p != e)
        bad_option(opt + " needs a whole number, not '" + value + "'");
    if (ec == std::errc::result_out_of_range || v < min || v > max)
        bad_option(opt + " " + value + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) bad_option("--id-text ends with a lone '\\'");
        switch (s[i]) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case '\\': out += '\\'; break;
            case 'x': {
                int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
                int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
                if (hi < 0 || lo < 0) bad_option("--id-text: \\x needs two hex digits");
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: bad_option(std::string("--id-text: unknown escape '\\") + s[i] + "'");
        }
    }
    return out;
}

// A decimal number (with a point: "0,5" reads as two items) in min..max, or
// above min when `above_min`.
double parse_decimal(const std::string& what, const std::string& value, double min, double max, bool above_min) {
    double v = 0;
    const char* b = value.data();
    const char* e = b + value.size();
    auto [p, ec] = std::from_chars(b, e, v);
    if (value.empty() || (ec != std::errc{} && ec != std::errc::result_out_of_range) || p != e ||
        (ec == std::errc{} && !std::isfinite(v)))
        bad_option(what + " needs a decimal number (with a point), not '" + value + "'");
    char range[64];
    std::snprintf(range, sizeof range, above_min ? ": above %g and at most %g" : " %g..%g", min, max);
    if (ec == std::errc::result_out_of_range || v < min || v > max || (above_min && v == min))
        bad_option(what + " " + value + " is out of range" + range);
    return v;
}

// The forms --voie knows, what each takes beside its form, and the defaults
// that differ between them: oscillations swing about mid-scale, one-off
// signals rise from the bottom.
struct FormeConnue {
    const char* nom;
    Forme forme;
    std::array<const char*, 5> cles;
    double decalage;
    double tau;
};
constexpr FormeConnue formes[] = {
    {"sinus", Forme::sinus, {"periode", "amplitude", "decalage"}, 2048, 1},
    {"carre", Forme::carre, {"periode", "amplitude", "decalage"}, 2048, 1},
    {"echelon", Forme::echelon, {"instant", "reprise", "amplitude", "decalage"}, 0, 1},
    {"charge", Forme::charge, {"tau", "reprise", "amplitude", "decalage"}, 0, 1},
    {"decharge", Forme::decharge, {"tau", "reprise", "amplitude", "decalage"}, 0, 1},
    {"bruit", Forme::bruit, {"amplitude", "decalage"}, 2048, 1},
    {"pendule", Forme::pendule, {"periode", "tau", "reprise", "amplitude", "decalage"}, 2048, 5},
};

constexpr double max_s = 86400;  // a day: more is surely a typo

// --voie J=FORM[,KEY=VALUE]...
void parse_voie(const std::string& value, Options& o) {
    const auto eq = value.find('=');
    if (eq == std::string::npos) bad_option("--voie needs CHANNEL=FORM[,KEY=VALUE]..., not '" + value + "'");
    const uint32_t j = parse_number("--voie: the channel", value.substr(0, eq), 0, nb_voies - 1);
    const std::string ctx = "--voie " + std::to_string(j);
    if (o.voies[j]) bad_option(ctx + " is given twice");

    std::vector<std::string> items;
    for (size_t from = eq + 1;;) {
        const auto comma = value.find(',', from);
        items.push_back(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    const FormeConnue* f = nullptr;
    std::string noms;
    for (const FormeConnue& c : formes) {
        if (items[0] == c.nom) f = &c;
        noms += noms.empty() ? "" : ", ";
        noms += c.nom;
    }
    if (!f) bad_option(ctx + ": unknown form '" + items[0] + "' (known: " + noms + ")");

    // "periode=0,5" would otherwise be refused as a period of 0, which misleads.
    for (size_t i = 1; i < items.size(); ++i) {
        if (items[i].find('=') == std::string::npos)
            bad_option(ctx + ": '" + items[i] + "' is not KEY=VALUE (a decimal number takes a point: 0.5)");
    }
    Voie v;
    v.forme = f->forme;
    v.decalage = f->decalage;
    v.tau = f->tau;
    std::vector<std::string> vus;
    for (size_t i = 1; i < items.size(); ++i) {
        const std::string& item = items[i];
        const auto e = item.find('=');
        const std::string cle = item.substr(0, e);
        const std::string val = item.substr(e + 1);
        std::string cles;
        bool connue = false;
        for (const char* c : f->cles) {
            if (!c) break;
            connue = connue || cle == c;
            cles += cles.empty() ? "" : ", ";
            cles += c;
        }
        if (!connue) bad_option(ctx + ": " + f->nom + " takes no '" + cle + "' (it takes " + cles + ")");
        if (std::find(vus.begin(), vus.end(), cle) != vus.end()) bad_option(ctx + ": " + cle + " is given twice");
        vus.push_back(cle);
        const std::string what = ctx + ": " + cle;
        if (cle == "periode") v.periode = parse_decimal(what, val, 0, max_s, true);
        if (cle == "tau") v.tau = parse_decimal(what, val, 0, max_s, true);
        if (cle == "reprise") v.reprise = parse_decimal(what, val, 0, max_s, true);
        if (cle == "instant") v.instant = parse_decimal(what, val, 0, max_s, false);
        if (cle == "amplitude") v.amplitude = parse_decimal(what, val, 0, 4095, false);
        if (cle == "decalage") v.decalage = parse_decimal(what, val, 0, 4095, false);
    }
    if (v.forme == Forme::echelon && v.reprise != 0 && v.reprise <= v.instant)
        bad_option(ctx + ": reprise must be longer than instant, or the step never comes");
    o.voies[j] = v;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        if (arg.rfind("--", 0) == 0) {
            auto eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                has_value = true;
            }
        } else {
            bad_option("unexpected argument '" + arg + "'");
        }
        auto flag = [&] {
            if (has_value) bad_option(arg + " takes no value");
        };
        auto need = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 >= argc) bad_option(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help") {
            usage(stdout);
            std::exit(0);
        } else if (arg == "--link") {
            o.link = need();
            if (o.link.empty()) bad_option("--link needs a path");
        } else if (arg == "--no-id") {
            flag();
            o.no_id = true;
        } else if (arg == "--id-delay") {
            o.id_delay_ms = parse_number(arg, need(), 0, max_ms);
        } else if (arg == "--id-lower") {
            flag();
            o.id_lower = true;
        } else if (arg == "--id-nul") {
            flag();
            o.id_nul = true;
        } else if (arg == "--id-size") {
            o.id_size = parse_number(arg, need(), 0, max_len);
        } else if (arg == "--id-text") {
            o.id_text = unescape(need());
        } else if (arg == "--reply-len") {
            o.reply_len = parse_number(arg, need(), 0, max_len);
        } else if (arg == "--reply-delay") {
            o.reply_delay_ms = parse_number(arg, need(), 0, max_ms);
        } else if (arg == "--late-every") {
            o.late_every = parse_number(arg, need(), 1, UINT32_MAX);
        } else if (arg == "--late-ms") {
            o.late_ms = parse_number(arg, need(), 0, max_ms);
        } else if (arg == "--late-part") {
            o.late_part = parse_number(arg, need(), 0, max_len);
        } else if (arg == "--stray-after") {
            o.stray_after = parse_number(arg, need(), 1, UINT32_MAX);
        } else if (arg == "--noise-before") {
            o.noise_before = parse_number(arg, need(), 1, UINT32_MAX);
        } else if (arg == "--noise-after") {
            o.noise_after = parse_number(arg, need(), 1, UINT32_MAX);
        } else if (arg == "--hold") {
            flag();
            o.hold = true;
        } else if (arg == "--silent-after") {
            o.silent_after = parse_number(arg, need(), 0, UINT32_MAX);
        } else if (arg == "--exit-after") {
            o.exit_after = parse_number(arg, need(), 1, UINT32_MAX);
        } else if (arg == "--garbage") {
            flag();
            o.garbage = true;
        } else if (arg == "--pace") {
            flag();
            o.pace = true;
        } else if (arg == "--fifo") {
            o.fifo = parse_number(arg, need(), 1, 64);
        } else if (arg == "--record") {
            o.record = need();
            if (o.record.empty()) bad_option("--record needs a file name");
        } else if (arg == "--log") {
            o.log = need();
            if (o.log.empty()) bad_option("--log needs a file name");
        } else if (arg == "--verbose") {
            flag();
            o.verbose = true;
        } else if (arg == "--voie") {
            parse_voie(need(), o);
        } else if (arg == "--periode-nominale") {
            o.nominal_ms = parse_number(arg, need(), 1, max_ms);
            o.nominal_given = true;
        } else if (arg == "--rejoue") {
            o.replay_file = need();
            if (o.replay_file.empty()) bad_option("--rejoue needs a file name");
        } else if (arg == "--vitesse") {
            o.speed = parse_decimal(arg, need(), 0, max_speed, true);
            o.speed_given = true;
        } else if (arg == "--boucle") {
            flag();
            o.loop = true;
        } else {
            bad_option("unknown option '" + arg + "'");
        }
    }
    if ((o.late_every != 0) != o.late_ms.has_value()) bad_option("--late-every and --late-ms go together");
    if (o.late_part != 0 && o.late_every == 0) bad_option("--late-part needs --late-every and --late-ms");
    if (o.fifo != 0 && !o.pace) bad_option("--fifo needs --pace");
    if (o.garbage && std::any_of(o.voies.begin(), o.voies.end(), [](const auto& v) { return v.has_value(); }))
        bad_option("--garbage replaces every reading: it does not go with --voie");
    if (o.replay_file.empty() && (o.speed_given || o.loop))
        bad_option(std::string(o.loop ? "--boucle" : "--vitesse") + " needs --rejoue");
    if (!o.replay_file.empty()) {
        const bool voie = std::any_of(o.voies.begin(), o.voies.end(), [](const auto& v) { return v.has_value(); });
        if (o.garbage || voie || o.nominal_given)
            bad_option(std::string("--rejoue sends the recorded replies: it does not go with ") +
                       (o.garbage ? "--garbage"
                        : voie    ? "--voie"
                                  : "--periode-nominale"));
        std::string error;
        auto replay = charge_enregistrement(o.replay_file, error);
        if (!replay) {
            std::fprintf(stderr, "%s: %s\n", prog, error.c_str());
            std::exit(2);
        }
        if (replay->empty()) {
            std::fprintf(stderr, "%s: %s holds no packet to replay\n", prog, o.replay_file.c_str());
            std::exit(2);
        }
        o.replay = std::move(*replay);
    }
    return o;
}

// The level of a signal at time t, before the converter rounds and clips it.
// The noise is drawn from k and the channel alone, so that it too is the
// same on a replay: the mean of four uniform draws, bell-shaped like a real
// line's noise yet never beyond the amplitude.
double niveau(const Voie& v, double t, uint32_t k, uint32_t j) {
    if (v.reprise > 0) t = std::fmod(t, v.reprise);
    const double phase = std::fmod(t, v.periode) / v.periode;
    switch (v.forme) {
        case Forme::sinus: return v.decalage + v.amplitude * std::sin(2 * pi * phase);
        case Forme::carre: return v.decalage + (phase < 0.5 ? v.amplitude : -v.amplitude);
        case Forme::echelon: return v.decalage + (t >= v.instant ? v.amplitude : 0);
        case Forme::charge: return v.decalage + v.amplitude * (1 - std::exp(-t / v.tau));
        case Forme::decharge: return v.decalage + v.amplitude * std::exp(-t / v.tau);
        case Forme::pendule: return v.decalage + v.amplitude * std::exp(-t / v.tau) * std::cos(2 * pi * phase);
        case Forme::bruit: {
            double somme = 0;
            for (uint64_t i = 0; i < 4; ++i) {
                uint64_t z = 0x2545F4914F6CDD1DULL + ((uint64_t{k} * nb_voies + j) * 4 + i) * 0x9E3779B97F4A7C15ULL;
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
                z ^= z >> 31;
                somme += static_cast<double>(z >> 11) / static_cast<double>(uint64_t{1} << 53);
            }
            return v.decalage + v.amplitude * (somme / 2 - 1);
        }
    }
    return v.decalage;
}

// The reply to the k-th request: the default readings, with the channels
// given a signal replaced. Time is k times the nominal period rather than
// the clock, so that the same k always gives the same bytes, whatever the
// server's pace or the machine's load.
Releve releve(const Options& o, uint32_t k) {
    if (o.garbage) return bruit_simule(k);
    Releve r = releve_simule(k);
    const double t = static_cast<double>(k) * o.nominal_ms / 1000.0;
    for (uint32_t j = 0; j < nb_voies; ++j) {
        if (!o.voies[j]) continue;
        const double n = std::clamp(std::round(niveau(*o.voies[j], t, k, j)), 0.0, 4095.0);
        const auto lecture = static_cast<uint16_t>(n);
        r[1 + 2 * j] = static_cast<uint8_t>(lecture & 0xFF);
        r[2 + 2 * j] = static_cast<uint8_t>(lecture >> 8);
    }
    return r;
}

// The identification reply with the --id-* options applied, in that order:
// case, zero byte, size.
std::string identification(const Options& o) {
    std::string s = o.id_text;
    if (o.id_lower) {
        for (size_t p = s.find("TAVIX"); p != std::string::npos; p = s.find("TAVIX", p + 5)) s.replace(p, 5, "tavix");
    }
    if (o.id_nul) {
        size_t p = s.find(o.id_lower ? "tavix" : "TAVIX");
        s.insert(p == std::string::npos ? 0 : p, 1, '\0');
    }
    if (o.id_size) s.resize(*o.id_size, '.');
    return s;
}

std::string hex(const std::vector<unsigned char>& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

bool write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

struct Outgoing {
    std::vector<unsigned char> bytes;
    size_t sent = 0;
    int64_t start = 0;  // when the line starts carrying it
    bool measurement = false;
    uint32_t k = 0;
    int64_t requested = 0;  // when its request had all arrived
};

class Sim {
public:
    explicit Sim(const Options& o) : o_(o), id_reply_(identification(o)) {}
    ~Sim() { cleanup(); }
    int run();

private:
    bool open_pty();
    bool open_files();
    bool make_link();
    void remove_link();
    void unplug();
    bool plug();
    void on_input(const unsigned char* p, size_t n, int64_t t);
    void on_byte(unsigned char b, int64_t t);
    bool tail_is(const unsigned char* s, size_t n) const;
    void on_request(int64_t received);
    void enqueue(std::vector<unsigned char> bytes, int64_t due, bool measurement, uint32_t k, size_t sent = 0);
    bool send_due(int64_t now);
    bool flush_fifo();
    int64_t next_deadline() const;
    void completed(const Outgoing& out, int64_t t);
    bool exit_grace_over(int64_t now);
    void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void cleanup();

    const Options& o_;
    const std::string id_reply_;
    int master_ = -1;
    int slave_ = -1;  // held, never read: keeps the master from hanging up
    int record_fd_ = -1;
    int log_fd_ = -1;
    std::string slave_path_;
    bool link_made_ = false;

    // The last bytes received, enough for the longest command.
    unsigned char hist_[sizeof tavix_requete] = {};
    size_t hist_len_ = 0;
    // Pacing of received bytes: a train of bytes that follow each other on
    // the line without a gap, from rx_start_.
    int64_t rx_start_ = 0;
    int64_t rx_count_ = 0;
    int64_t request_ns_ = 0;  // when the request being answered had arrived

    std::deque<Outgoing> out_;
    int64_t tx_free_ = 0;  // when the line is free for the next reply
    bool want_pollout_ = false;
    // With --fifo: bytes the line has carried and the receiver not yet
    // handed over, and when the last of them landed.
    std::vector<unsigned char> fifo_;
    int64_t fifo_last_ = 0;
    bool dropping_ = false;
    uint32_t dropped_ = 0;

    // The recorded reply the next request gets, and when the request for
    // the first one came (again, with --boucle).
    size_t replay_next_ = 0;
    int64_t replay_start_ = 0;

    uint32_t requests_ = 0;   // measurement requests received
    uint32_t scheduled_ = 0;  // of which a reply was queued
    uint32_t answered_ = 0;   // of which the reply was sent
    bool exiting_ = false;
    int64_t exit_from_ = 0;
    bool exit_seen_waiting_ = false;
};

void Sim::say(const char* fmt, ...) {
    if (!o_.verbose) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s: %s\n", prog, buf);
}

bool Sim::open_pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) {
        std::fprintf(stderr, "%s: posix_openpt: %s\n", prog, std::strerror(errno));
        return false;
    }
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        std::fprintf(stderr, "%s: grantpt/unlockpt: %s\n", prog, std::strerror(errno));
        return false;
    }
    const char* name = ptsname(master_);
    if (!name) {
        std::fprintf(stderr, "%s: ptsname: %s\n", prog, std::strerror(errno));
        return false;
    }
    slave_path_ = name;
    int fl = fcntl(master_, F_GETFL);
    if (fl < 0 || fcntl(master_, F_SETFL, fl | O_NONBLOCK) != 0 || fcntl(master_, F_SETFD, FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "%s: fcntl: %s\n", prog, std::strerror(errno));
        return false;
    }
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", prog, name, std::strerror(errno));
        return false;
    }
    // Raw at once: until the server sets the line, bytes in either direction
    // must not be translated, echoed or taken as signals.
    termios tio;
    if (tcgetattr(slave_, &tio) != 0) {
        std::fprintf(stderr, "%s: tcgetattr: %s\n", prog, std::strerror(errno));
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD | CSTOPB;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    tio.c_cflag |= CS8;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(slave_, TCSANOW, &tio) != 0) {
        std::fprintf(stderr, "%s: tcsetattr: %s\n", prog, std::strerror(errno));
        return false;
    }
    return true;
}

bool Sim::open_files() {
    auto open_append = [](const std::string& path, int& fd) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s: %s\n", prog, path.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    };
    if (!o_.record.empty() && !open_append(o_.record, record_fd_)) return false;
    if (!o_.log.empty() && !open_append(o_.log, log_fd_)) return false;
    return make_link();
}

bool Sim::make_link() {
    if (!o_.link.empty()) {
        // A link left by an earlier run is replaced; anything else is not ours.
        struct stat st;
        if (lstat(o_.link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                std::fprintf(stderr, "%s: %s exists and is not a symbolic link\n", prog, o_.link.c_str());
                return false;
            }
            unlink(o_.link.c_str());
        }
        if (symlink(slave_path_.c_str(), o_.link.c_str()) != 0) {
            std::fprintf(stderr, "%s: cannot link %s: %s\n", prog, o_.link.c_str(), std::strerror(errno));
            return false;
        }
        link_made_ = true;
    }
    return true;
}

void Sim::remove_link() {
    if (link_made_) {
        // Only if it still leads to our slave: another run may have taken it.
        char buf[256];
        ssize_t n = readlink(o_.link.c_str(), buf, sizeof buf);
        if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == slave_path_) unlink(o_.link.c_str());
        link_made_ = false;
    }
}

void Sim::cleanup() {
    remove_link();
    for (int* fd : {&record_fd_, &log_fd_, &slave_, &master_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void Sim::unplug() {
    remove_link();
    for (int* fd : {&slave_, &master_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    out_.clear();
    want_pollout_ = false;
    hist_len_ = 0;
    rx_count_ = 0;
    say("unplugged");
}

bool Sim::plug() {
    if (!open_pty() || !make_link()) return false;
    // The parent may have stopped reading our output: the link is what
    // tells it the device is back.
    std::printf("%s\n", slave_path_.c_str());
    std::fflush(stdout);
    say("plugged in again as %s", slave_path_.c_str());
    return true;
}

bool Sim::tail_is(const unsigned char* s, size_t n) const {
    return hist_len_ >= n && std::memcmp(hist_ + hist_len_ - n, s, n) == 0;
}

void Sim::on_input(const unsigned char* p, size_t n, int64_t t) {
    if (record_fd_ >= 0 && !write_all(record_fd_, p, n)) {
        std::fprintf(stderr, "%s: %s: %s; recording stops\n", prog, o_.record.c_str(), std::strerror(errno));
        close(record_fd_);
        record_fd_ = -1;
    }
    for (size_t i = 0; i < n; ++i) on_byte(p[i], t);
}

void Sim::on_byte(unsigned char b, int64_t t) {
    // When the byte is complete at our end: at once on a pty, or, paced, one
    // byte time after the previous one, or after its arrival on an idle line.
    int64_t received = t;
    if (o_.pace) {
        if (rx_count_ == 0 || t >= rx_start_ + line_span(rx_count_)) {
            rx_start_ = t;
            rx_count_ = 0;
        }
        ++rx_count_;
        received = rx_start_ + line_span(rx_count_);
    }

    if (hist_len_ == sizeof hist_) {
        std::memmove(hist_, hist_ + 1, sizeof hist_ - 1);
        --hist_len_;
    }
    hist_[hist_len_++] = b;

    static const unsigned char probe[] = {'X', 'E', 'R', 'R', '\r'};
    static const unsigned char stops[] = {'X', 'S', 'T', 'O', 'P', 'S', ' ', '0', '\r'};
    if (b == '\r' && tail_is(probe, sizeof probe)) {
        if (o_.no_id || exiting_) {
            say("identification probe, not answered");
        } else {
            say("identification probe, answering %zu bytes", id_reply_.size());
            enqueue(std::vector<unsigned char>(id_reply_.begin(), id_reply_.end()), received + o_.id_delay_ms * ms_ns,
                    false, 0);
        }
    } else if (b == '\r' && tail_is(stops, sizeof stops)) {
        say("XSTOPS 0 accepted");
    } else if (b == tavix_requete[sizeof tavix_requete - 1] && tail_is(tavix_requete, sizeof tavix_requete)) {
        on_request(received);
    }
}

void Sim::on_request(int64_t received) {
    if (o_.hold && !released) {
        say("request held, not answered");
        return;
    }
    uint32_t k = requests_++;
    if (exiting_ || (o_.exit_after && scheduled_ >= *o_.exit_after)) {
        say("request %u, not answered: exiting", k);
        return;
    }
    if (o_.silent_after && k >= *o_.silent_after) {
        say("request %u, not answered: silent", k);
        return;
    }
    Releve r;
    int64_t delay = o_.reply_delay_ms * ms_ns;
    if (!o_.replay.empty()) {
        if (replay_next_ == o_.replay.size()) {
            if (!o_.loop) {
                say("request %u, not answered: the recording is over", k);
                return;
            }
            replay_next_ = 0;
        }
        if (replay_next_ == 0) replay_start_ = received;
        const PaquetRecu& p = o_.replay[replay_next_];
        std::copy(p.octets.begin() + releve_pos, p.octets.end(), r.begin());
        // In double: a recording may span years, and ns since its start
        // would not fit in 64 bits. A clock set back while recording makes
        // a time before the start: the reply is due at once.
        const double ms = static_cast<double>(p.heure_ms - o_.replay.front().heure_ms) / o_.speed;
        const double wait = static_cast<double>(replay_start_ - received) + ms * static_cast<double>(ms_ns);
        const int64_t hold = wait <= 0                    ? 0
                             : wait >= replay_hold_max_ns ? replay_hold_max_ns
                                                          : static_cast<int64_t>(std::ceil(wait));
        delay = std::max(delay, hold);
        say("request %u: recorded reply %zu", k, replay_next_);
        ++replay_next_;
    } else {
        r = releve(o_, k);
    }
    std::vector<unsigned char> bytes(r.begin(), r.begin() + std::min<uint32_t>(o_.reply_len, releve_len));
    if (o_.reply_len > releve_len) bytes.resize(o_.reply_len, 0xEE);
    const auto every = [k](uint32_t n) { return n != 0 && (uint64_t{k} + 1) % n == 0; };
    const bool late = every(o_.late_every);
    static const std::vector<unsigned char> noise = {0x5A, 0x5A};
    request_ns_ = received;
    ++scheduled_;
    say("request %u, reply of %zu bytes in %lld ms", k, bytes.size(),
        static_cast<long long>((delay + (late ? int64_t{*o_.late_ms} * ms_ns : 0)) / ms_ns));
    if (every(o_.noise_before)) enqueue(noise, received + delay, false, k);
    if (!late) {
        enqueue(std::move(bytes), received + delay, true, k);
    } else {
        // The head goes on time; the whole reply follows, its head counted as sent.
        const size_t head = std::min<size_t>(o_.late_part, bytes.size());
        if (head > 0)
            enqueue({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head)}, received + delay, false, k);
        enqueue(std::move(bytes), received + delay + int64_t{*o_.late_ms} * ms_ns, true, k, head);
    }
    if (o_.stray_after && k + 1 == *o_.stray_after) enqueue({0x5A}, received + delay, false, k);
    if (every(o_.noise_after)) enqueue(noise, received + delay, false, k);
}

void Sim::enqueue(std::vector<unsigned char> bytes, int64_t due, bool measurement, uint32_t k, size_t sent) {
    if (out_.size() >= max_pending) {
        // Once per flood, not once per reply.
        if (!dropping_)
            std::fprintf(stderr, "%s: %zu replies already waiting to go out; dropping more\n", prog, out_.size());
        dropping_ = true;
        ++dropped_;
        return;
    }
    if (dropping_) {
        std::fprintf(stderr, "%s: %u replies were dropped\n", prog, dropped_);
        dropping_ = false;
        dropped_ = 0;
    }
    Outgoing out;
    // The line carries one reply after another.
    out.start = std::max(due, tx_free_);
    tx_free_ = out.start + (o_.pace ? line_span(static_cast<int64_t>(bytes.size())) : 0);
    out.bytes = std::move(bytes);
    out.measurement = measurement;
    out.k = k;
    out.requested = request_ns_;
    out.sent = sent;
    out_.push_back(std::move(out));
}

// Writes what is due. False on a failure of the master.
bool Sim::send_due(int64_t now) {
    want_pollout_ = false;
    while (!out_.empty()) {
        Outgoing& out = out_.front();
        if (now < out.start) break;
        size_t due = out.bytes.size();
        if (o_.pace) {
            // Byte n (from 1) is due at start + line_span(n).
            int64_t n = ((now - out.start + 1) * line_den - 1) / line_num;
            due = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(due)));
        }
        if (o_.fifo != 0 && due > out.sent) {
            fifo_.insert(fifo_.end(), out.bytes.begin() + static_cast<std::ptrdiff_t>(out.sent),
                         out.bytes.begin() + static_cast<std::ptrdiff_t>(due));
            fifo_last_ = out.start + line_span(static_cast<int64_t>(due));
            out.sent = due;
            if (fifo_.size() >= o_.fifo && !flush_fifo()) return false;
        }
        if (due > out.sent) {
            ssize_t w = write(master_, out.bytes.data() + out.sent, due - out.sent);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    want_pollout_ = true;
                    return true;
                }
                std::fprintf(stderr, "%s: write to the pseudo-terminal: %s\n", prog, std::strerror(errno));
                return false;
            }
            out.sent += static_cast<size_t>(w);
            if (out.sent < due) {
                want_pollout_ = true;
                return true;
            }
        }
        if (out.sent < out.bytes.size()) break;  // next byte later
        completed(out, now_ns());
        out_.pop_front();
    }
    // The receiver's time-out: four characters' quiet hands over the rest.
    if (!fifo_.empty() && now >= fifo_last_ + line_span(4)) return flush_fifo();
    return true;
}

// Hands over what the receive FIFO holds. False on a failure of the master.
bool Sim::flush_fifo() {
    while (!fifo_.empty()) {
        const ssize_t w = write(master_, fifo_.data(), fifo_.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            want_pollout_ = true;
            return true;
        }
        if (w < 0) {
            std::fprintf(stderr, "%s: write to the pseudo-terminal: %s\n", prog, std::strerror(errno));
            return false;
        }
        fifo_.erase(fifo_.begin(), fifo_.begin() + w);
    }
    return true;
}

void Sim::completed(const Outgoing& out, int64_t t) {
    if (!out.measurement) {
        say("%zu bytes sent outside a measurement reply", out.bytes.size());
        return;
    }
    ++answered_;
    say("reply %u sent", out.k);
    if (log_fd_ >= 0) {
        std::string line = std::to_string(out.k) + ' ' + std::to_string(t) + ' ' +
                           (out.bytes.empty() ? std::string("-") : hex(out.bytes)) + ' ' +
                           std::to_string(out.requested) + '\n';
        if (!write_all(log_fd_, line.data(), line.size())) {
            std::fprintf(stderr, "%s: %s: %s; logging stops\n", prog, o_.log.c_str(), std::strerror(errno));
            close(log_fd_);
            log_fd_ = -1;
        }
    }
    if (o_.exit_after && answered_ >= *o_.exit_after && !exiting_) {
        exiting_ = true;
        exit_from_ = t;
        say("%u requests answered: leaving once the reply is read", answered_);
    }
}

// While exiting, the last reply should reach the server before the device
// goes: wait until the slave's input queue is empty. Bytes written to the
// master may take a moment to show there, hence the minimum wait when the
// queue was never seen holding them.
bool Sim::exit_grace_over(int64_t now) {
    if (slave_ < 0) return true;
    int waiting = 0;
    if (ioctl(slave_, FIONREAD, &waiting) != 0) return true;
    if (waiting > 0) exit_seen_waiting_ = true;
    if (now - exit_from_ >= exit_grace_max_ns) return true;
    if (waiting > 0) return false;
    return exit_seen_waiting_ || now - exit_from_ >= exit_grace_min_ns;
}

int64_t Sim::next_deadline() const {
    int64_t d = INT64_MAX;
    if (!out_.empty() && !want_pollout_) {
        const Outgoing& out = out_.front();
        d = out.start + (o_.pace ? line_span(static_cast<int64_t>(out.sent) + 1) : 0);
    }
    if (!fifo_.empty() && !want_pollout_) d = std::min(d, fifo_last_ + line_span(4));
    if (exiting_) d = std::min(d, now_ns() + 5 * ms_ns);
    return d;
}

int Sim::run() {
    // Signals stay blocked except inside ppoll, so none is missed between
    // checking the flag and waiting.
    sigset_t stop_set, wait_mask;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGHUP);
    sigaddset(&stop_set, SIGUSR1);
    sigaddset(&stop_set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGHUP);
    sigdelset(&wait_mask, SIGUSR1);
    sigdelset(&wait_mask, SIGUSR2);
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_release_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_unplug_signal;
    sigaction(SIGUSR2, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!open_pty() || !open_files()) return 1;

    // Ready once the path is out: the parent may open it at once.
    if (std::printf("%s\n", slave_path_.c_str()) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write the device path: %s\n", prog, std::strerror(errno));
        return 1;
    }
    say("serving %s%s%s", slave_path_.c_str(), o_.link.empty() ? "" : " as ", o_.link.c_str());

    unsigned char buf[512];
    sig_atomic_t toggles_seen = 0;
    while (!stop_signal) {
        if (toggles_seen != unplug_toggles) {
            ++toggles_seen;
            if (master_ >= 0)
                unplug();
            else if (!plug())
                return 1;
            continue;
        }
        int64_t now = now_ns();
        if (!send_due(now)) return 1;
        if (exiting_ && exit_grace_over(now)) {
            say("exiting after %u replies", answered_);
            return 0;
        }

        pollfd pfd = {master_, static_cast<short>(POLLIN | (want_pollout_ ? POLLOUT : 0)), 0};
        int64_t deadline = next_deadline();
        timespec ts;
        timespec* timeout = nullptr;
        if (deadline != INT64_MAX) {
            int64_t wait = std::max<int64_t>(0, deadline - now_ns());
            ts.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(wait % 1'000'000'000);
            timeout = &ts;
        }
        int r = ppoll(&pfd, 1, timeout, &wait_mask);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: poll: %s\n", prog, std::strerror(errno));
            return 1;
        }
        if (r == 0) continue;
        if (pfd.revents & POLLIN) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                on_input(buf, static_cast<size_t>(n), now_ns());
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            std::fprintf(stderr, "%s: read from the pseudo-terminal: %s\n", prog,
                         n == 0 ? "end of file" : std::strerror(errno));
            return 1;
        }
        // We hold the slave open, so the master should never hang up; if it
        // does, polling again would return at once for ever.
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            std::fprintf(stderr, "%s: the pseudo-terminal reports %s\n", prog,
                         (pfd.revents & POLLHUP) ? "a hang-up" : "an error");
            return 1;
        }
    }
    say("signal %d: stopping", static_cast<int>(stop_signal));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse_options(argc, argv);
    Sim sim(o);
    return sim.run();
}
