/*
 * Parses the channels text into Voie records and decodes a channel's value from a reply. lis_voies
 * walks the text line by line, checks its UTF-8 and skips comments. It hands each remaining line
 * to lis_ligne, which splits six fields and checks each with its helper (octets, nombre, interdit,
 * caracteres). The first fault ends the parse with its line number. charge_voies reads the file
 * through lis_fichier under the same size limit and prefixes the reason with the path. Voie::brut
 * and valeur later apply premier, dernier and gros to each 13-byte reply.
 */
#include "protocole/voies.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "protocole/fichier.h"

uint32_t Voie::brut(const uint8_t* releve) const {
    uint32_t v = 0;
    for (unsigned i = premier; i <= dernier; ++i) {
        // Example: bytes 1-2 petit read byte 2, then byte 1, giving releve[2] * 256 + releve[1];
        // gros reads byte 1 first. Four bytes at most keep the shifts within 32 bits.
        const unsigned octet = gros ? i : premier + dernier - i;
        v = (v << 8) | releve[octet];
    }
    return v;
}

// An empty unit leaves the bare name, so no empty parentheses appear.
std::string Voie::entete() const { return unite.empty() ? nom : nom + " (" + unite + ")"; }

namespace {

constexpr size_t nom_max = 40;
constexpr size_t unite_max = 20;

// Only spaces and tabs count as blanks; lis_voies has already dropped a line's final '\r'.
std::string_view sans_blancs(std::string_view s) {
    const auto blanc = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blanc(s.front())) s.remove_prefix(1);
    while (!s.empty() && blanc(s.back())) s.remove_suffix(1);
    return s;
}

// Characters, not bytes, in a text already known to be UTF-8.
size_t caracteres(std::string_view s) {
    size_t n = 0;
    // Every byte that is not a continuation byte (10xxxxxx) counts once, one per character in
    // valid UTF-8.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

bool utf8_valide(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        size_t suite;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            suite = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            suite = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            suite = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // i + suite is the index of the last continuation byte, which must lie inside the text.
        if (i + suite >= s.size()) return false;
        for (size_t k = 1; k <= suite; ++k) {
            const unsigned char d = s[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        const char32_t min = suite == 1 ? 0x80 : suite == 2 ? 0x800 : 0x10000;
        // The minimum per length refuses overlong forms such as E0 80 80; the other tests refuse
        // code points past U+10FFFF and surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += suite + 1;
    }
    return true;
}

bool interdit(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F || c == ',' || c == '"' || c == ';') return true;
    return false;
}

bool chiffre(char c) { return c >= '0' && c <= '9'; }

// Digits from `i` on; how many.
size_t chiffres(std::string_view s, size_t& i) {
    const size_t debut = i;
    while (i < s.size() && chiffre(s[i])) ++i;
    return i - debut;
}

// [+-] then digits with '.' or ',' before, among or after them, then an
// optional exponent: what a teacher writes, in either locale, and nothing a
// parser would read more into (no "inf", "nan", "0x", "1_000").
std::optional<double> nombre(std::string_view s) {
    size_t i = 0;
    // At least one digit is required before or after the separator, so "5." and ",5" pass while
    // "." and "-" fail.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t n = chiffres(s, i);
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        n += chiffres(s, i);
    }
    if (n == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (chiffres(s, i) == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // from_chars accepts '-' but not a leading '+', which is dropped; commas become points because
    // from_chars reads only '.'.
    std::string t(s.substr(s[0] == '+' ? 1 : 0));
    for (char& c : t)
        if (c == ',') c = '.';
    double v = 0;
    const auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // An exponent out of range, such as 1e999, gives an error code and is refused; the finiteness
    // test rules out any infinity as well.
    if (ec != std::errc() || fin != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// "N" or "N-M", each of one or two digits.
bool octets(std::string_view s, Voie& v) {
    size_t i = 0;
    const size_t n1 = chiffres(s, i);
    if (n1 == 0 || n1 > 2) return false;
    v.premier = v.dernier = static_cast<unsigned>(std::stoul(std::string(s.substr(0, i))));
    if (i < s.size()) {
        if (s[i++] != '-') return false;
        const size_t debut = i;
        const size_t n2 = chiffres(s, i);
        if (n2 == 0 || n2 > 2 || i != s.size()) return false;
        v.dernier = static_cast<unsigned>(std::stoul(std::string(s.substr(debut))));
    }
    // Examples: "3" is one byte; "1-4" is four; "0-4" fails because 4 - 0 is not below 4; "2-1"
    // fails on order; "13" fails as past 12.
    return v.premier <= v.dernier && v.dernier <= 12 && v.dernier - v.premier < 4;
}

std::string guillemets(std::string_view s) { return "« " + std::string(s) + " »"; }

// One channel's line, or the reason it is none.
std::optional<Voie> lis_ligne(std::string_view ligne, const std::vector<Voie>& avant, const std::vector<size_t>& lignes,
                              std::string& raison) {
    std::vector<std::string_view> champs;
    // Splitting at every ';' keeps empty fields, so "a;;b" counts three and a trailing ';' adds a
    // fourth.
    for (size_t debut = 0;;) {
        const size_t fin = ligne.find(';', debut);
        champs.push_back(sans_blancs(ligne.substr(debut, fin == std::string_view::npos ? fin : fin - debut)));
        if (fin == std::string_view::npos) break;
        debut = fin + 1;
    }
    if (champs.size() != 6) {
        raison =
            "6 champs attendus (nom ; octets ; ordre ; a ; b ; unité), " + std::to_string(champs.size()) + " trouvés";
        return std::nullopt;
    }
    Voie v;
    const std::string_view nom = champs[0];
    if (nom.empty()) return raison = "nom vide", std::nullopt;
    // Length counts characters, not bytes, so accents do not shorten the limit; lis_voies has
    // already checked the line is UTF-8.
    if (caracteres(nom) > nom_max) return raison = "nom trop long (40 caractères au plus)", std::nullopt;
    if (interdit(nom)) return raison = "caractère interdit dans le nom (, \" ; ou contrôle)", std::nullopt;
    // Names are compared exactly after trimming; lignes holds, index for index, the line number of
    // each channel in avant for the message.
    for (size_t i = 0; i < avant.size(); ++i)
        if (avant[i].nom == nom)
            return raison = "nom " + guillemets(nom) + " déjà pris à la ligne " + std::to_string(lignes[i]),
                   std::nullopt;
    v.nom = nom;
    // octets writes premier and dernier into v even when it returns false; v is dropped in that
    // case.
    if (!octets(champs[1], v))
        return raison = "octets " + guillemets(champs[1]) + " : N ou N-M attendus, de 0 à 12, 4 octets au plus",
               std::nullopt;
    if (champs[2] == "petit" || champs[2] == "gros")
        v.gros = champs[2] == "gros";
    else
        return raison = "ordre " + guillemets(champs[2]) + " : petit ou gros attendu", std::nullopt;
    // k is 3 for a and 4 for b and picks both the field read and the member set.
    for (int k : {3, 4}) {
        const auto x = nombre(champs[k]);
        if (!x) return raison = (k == 3 ? "a " : "b ") + guillemets(champs[k]) + " : nombre attendu", std::nullopt;
        (k == 3 ? v.a : v.b) = *x;
    }
    const std::string_view unite = champs[5];
    // Unlike the name, the unit may be empty; entete then shows the name alone.
    if (caracteres(unite) > unite_max) return raison = "unité trop longue (20 caractères au plus)", std::nullopt;
    if (interdit(unite)) return raison = "caractère interdit dans l'unité (, \" ; ou contrôle)", std::nullopt;
    v.unite = unite;
    return v;
}

}  // namespace

std::optional<std::vector<Voie>> lis_voies(std::string_view texte, std::string& erreur) {
    // The size is tested before the byte-order mark is removed, so the limit counts it;
    // charge_voies relies on lis_fichier reading past the limit for this test to fire.
    if (texte.size() > voies_taille_max) return erreur = "fichier trop grand (64 Kio au plus)", std::nullopt;
    if (texte.substr(0, 3) == "\xEF\xBB\xBF") texte.remove_prefix(3);
    std::vector<Voie> voies;
    std::vector<size_t> lignes;
    size_t numero = 0;
    while (!texte.empty()) {
        const size_t nl = texte.find('\n');
        std::string_view ligne = texte.substr(0, nl);
        // A last line without '\n' is still read, unlike in a recording.
        texte.remove_prefix(nl == std::string_view::npos ? texte.size() : nl + 1);
        ++numero;
        if (!ligne.empty() && ligne.back() == '\r') ligne.remove_suffix(1);
        const auto faute = [&](const std::string& raison) {
            erreur = "ligne " + std::to_string(numero) + " : " + raison;
            return std::nullopt;
        };
        // Every line's UTF-8 is checked, comment lines included, before anything is trimmed.
        if (!utf8_valide(ligne)) return faute("texte qui n'est pas de l'UTF-8");
        const std::string_view utile = sans_blancs(ligne);
        if (utile.empty() || utile[0] == '#') continue;
        std::string raison;
        auto v = lis_ligne(utile, voies, lignes, raison);
        if (!v) return faute(raison);
        // The count is tested after the line parses, so a 14th channel's own fault is reported
        // before the count is.
        if (voies.size() == voies_max) return faute("plus de 13 voies");
        voies.push_back(std::move(*v));
        lignes.push_back(numero);
    }
    if (voies.empty()) return erreur = "aucune voie", std::nullopt;
    return voies;
}

std::optional<std::vector<Voie>> charge_voies(const std::string& chemin, std::string& erreur) {
    const auto texte = lis_fichier(chemin, erreur, voies_taille_max);
    if (!texte) return std::nullopt;
    std::string raison;
    auto voies = lis_voies(*texte, raison);
    // A reason tied to a line starts with "ligne " and takes a comma ("f.txt, ligne 3 : …"); any
    // other takes a colon ("f.txt : aucune voie").
    if (!voies) erreur = chemin + (raison.rfind("ligne ", 0) == 0 ? ", " : " : ") + raison;
    return voies;
}
