/*
 * Writes and reads recordings. maintenant_ms stamps a packet, and heure_iso with
 * ligne_enregistrement turns it into one text line that follows the header from
 * debut_enregistrement. charge_enregistrement reads a whole file back through lis_fichier, checks
 * the header line and parses every other line with lis_ligne and lis_heure_iso. Times round-trip
 * exactly in UTC milliseconds. Bytes are written as lowercase hex and read back in either case.
 * The first faulty line ends reading, and its number and reason go into the caller's error string.
 */
#include "protocole/enregistrement.h"

#include <chrono>
#include <cstdio>

#include "protocole/fichier.h"

int64_t maintenant_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string heure_iso(int64_t ms) {
    using namespace std::chrono;
    // floor, not truncation, picks the day, so a count before 1970 still leaves a time of day
    // between 00:00 and 23:59:59.999.
    const sys_time<milliseconds> t{milliseconds{ms}};
    const sys_days jour = floor<days>(t);
    const year_month_day ymd{jour};
    const hh_mm_ss hms{t - jour};
    char s[32];
    // Example: ms = 86401500 gives day 1970-01-02 and 00:00:01.500, printed as
    // 1970-01-02T00:00:01.500Z.
    std::snprintf(s, sizeof s, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
    return s;
}

std::optional<int64_t> lis_heure_iso(std::string_view s) {
    using namespace std::chrono;
    static constexpr std::string_view forme = "dddd-dd-ddTdd:dd:dd.dddZ";
    // Length and shape are checked first, each 'd' standing for a digit, so the digit reader below
    // only ever sees 0-9 at the positions it reads.
    if (s.size() != forme.size()) return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i)
        if (forme[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != forme[i]) return std::nullopt;
    const auto n = [&](size_t pos, size_t len) {
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    // The date is built unchecked; the test below refuses it through ok() when the month lacks
    // that day (02-30), and bounds hours, minutes and seconds by hand, so a :60 is refused.
    const year_month_day ymd{year{n(0, 4)}, month{static_cast<unsigned>(n(5, 2))}, day{static_cast<unsigned>(n(8, 2))}};
    // Year 0 is a valid date to the calendar but to no reader in Python.
    if (n(0, 4) == 0 || !ymd.ok() || n(11, 2) > 23 || n(14, 2) > 59 || n(17, 2) > 59) return std::nullopt;
    // Example: 1970-01-02T00:00:01.500Z sums to 86400000 + 1000 + 500 = 86401500, the value
    // heure_iso turned into that text.
    const auto t = sys_days{ymd} + hours{n(11, 2)} + minutes{n(14, 2)} + seconds{n(17, 2)} + milliseconds{n(20, 3)};
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

std::string debut_enregistrement() {
    // The first line must match enregistrement_entete byte for byte or charge_enregistrement
    // refuses the file; the second line is a '#' comment, skipped on reading.
    return std::string(enregistrement_entete) + "\n# heure de réception (UTC) ; paquet (18 octets en hexadécimal)\n";
}

std::string ligne_enregistrement(const PaquetRecu& p) {
    // One space separates time from bytes: lis_ligne splits at the first space and lis_heure_iso
    // needs exactly 24 characters before it.
    std::string l = heure_iso(p.heure_ms) + ' ';
    static constexpr char hex[] = "0123456789abcdef";
    // Two lowercase digits per byte, high nibble first, so 18 bytes make the 36 digits lis_ligne
    // requires.
    for (unsigned char o : p.octets) {
        l += hex[o >> 4];
        l += hex[o & 15];
    }
    return l + '\n';
}

namespace {

// Either case is accepted, so a line retyped in uppercase still reads; -1 marks any non-hex
// character.
int chiffre(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<PaquetRecu> lis_ligne(std::string_view l, std::string& raison) {
    const size_t espace = l.find(' ');
    PaquetRecu p{};
    // With no space, substr takes the whole line; the npos test then refuses it whatever
    // lis_heure_iso answered.
    const auto heure = lis_heure_iso(l.substr(0, espace));
    if (espace == std::string_view::npos || !heure)
        return raison = "heure AAAA-MM-JJTHH:MM:SS.mmmZ attendue en tête de ligne", std::nullopt;
    p.heure_ms = *heure;
    const std::string_view hex = l.substr(espace + 1);
    // The exact length checked here keeps every index the loop reads inside the view.
    if (hex.size() != 2 * paquet_len) return raison = "36 chiffres hexadécimaux attendus après l'heure", std::nullopt;
    for (size_t i = 0; i < paquet_len; ++i) {
        const int h = chiffre(hex[2 * i]), b = chiffre(hex[2 * i + 1]);
        if (h < 0 || b < 0) return raison = "36 chiffres hexadécimaux attendus après l'heure", std::nullopt;
        p.octets[i] = static_cast<unsigned char>(h * 16 + b);
    }
    // A first byte other than zero is no packet, only what the busy text could open with, so the
    // line is refused.
    if (!ouvre_un_paquet(p.octets[0])) return raison = "un paquet commence par 00", std::nullopt;
    return p;
}

}  // namespace

std::optional<std::vector<PaquetRecu>> charge_enregistrement(const std::string& chemin, std::string& erreur) {
    const auto lu = lis_fichier(chemin, erreur);
    if (!lu) return std::nullopt;
    const std::string& texte = *lu;

    std::vector<PaquetRecu> paquets;
    // A leading byte-order mark is skipped, so a file saved by an editor that adds one still
    // matches the header.
    std::string_view reste = texte;
    if (reste.substr(0, 3) == "\xEF\xBB\xBF") reste.remove_prefix(3);
    // numero counts every line, blank and comment lines included, so the number reported is the
    // one an editor shows.
    for (size_t numero = 1;; ++numero) {
        const size_t nl = reste.find('\n');
        if (nl == std::string_view::npos) break;  // cut while being written: dropped
        std::string_view l = reste.substr(0, nl);
        reste.remove_prefix(nl + 1);
        // Dropping a final '\r' lets CRLF files match the header and parse like LF files.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        const auto faute_ = [&](const std::string& raison) {
            erreur = chemin + ", ligne " + std::to_string(numero) + " : " + raison;
            return std::nullopt;
        };
        if (numero == 1) {
            if (l != enregistrement_entete)
                return faute_("pas un enregistrement de lanquet5 (première ligne « " +
                              std::string(enregistrement_entete) + " » attendue)");
            continue;
        }
        // Blank and '#' lines are skipped only after the first line; a comment placed before the
        // header gets the file refused.
        if (l.empty() || l[0] == '#') continue;
        std::string raison;
        auto p = lis_ligne(l, raison);
        if (!p) return faute_(raison);
        paquets.push_back(*p);
    }
    // Only an empty file is a fault here; a file holding just the header, or whose packet lines
    // were all cut short, yields an empty list.
    if (paquets.empty() && texte.empty()) return erreur = chemin + " : fichier vide", std::nullopt;
    return paquets;
}
