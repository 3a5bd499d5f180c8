/*
 * Builds the French advice texts shown when no Tavix interface is found, the TCP port cannot be
 * bound, the console does not open or the network does not answer. Each text states the fault and,
 * where it can, names the program holding the device or port. The port and interface texts then
 * end with ou_regler, whose wording depends on whether settings come from a file beside the
 * program.
 */
#include "server/conseils.h"

#include <cstdio>

#include "platform/holders.h"
#include "platform/network.h"
#include "platform/settings.h"

namespace {

std::string format(const char* f, auto... args) {
    char buf[512];
    // snprintf returns the length it needed; a longer text is cut to the 511 bytes the buffer
    // held, so a 600-character result keeps its first 511, and a negative return yields an empty
    // string.
    const int n = std::snprintf(buf, sizeof buf, f, args...);
    if (n < 0) return {};
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Where the operator sets a value: a teacher on Windows edits the file
// beside the program; on Linux the service reads its settings file, a
// server started by hand its environment.
std::string ou_regler(const char* quoi) {
    // The path printed is what setting_text returns for LANQUET5_REGLAGES, given
    // /etc/default/lanquet5 as its second argument.
    if (settings_from_file_beside_program()) return format("%s dans lanquet5.ini,\nà côté de lanquet5.exe.\n", quoi);
    // Each unit names its own settings file: a second instrument's
    // (lanquet5@salle2) is not the first one's.
    return format("%s,\npour le service dans %s.\n", quoi, setting_text("LANQUET5_REGLAGES", "/etc/default/lanquet5"));
}

std::string detenteur(bool connu, const Holder& h) {
    // h is read only when connu is true, so a zeroed Holder is enough otherwise.
    return connu ? format("%s (pid %d)", h.name, h.pid) : std::string("un autre programme");
}

std::string raison(const EssaiPort& e) {
    using I = EssaiPort::Issue;
    Holder h{};
    switch (e.issue) {
        case I::Trouve: return "trouvé";
        case I::Absent: return "absent, ce fichier n'existe pas (l'adaptateur est-il branché ?)";
        case I::SansPeripherique: return "aucun port série derrière ce nom";
        case I::Occupe: {
            // The holder is looked up only for a busy port, at the moment the text is built.
            const bool connu = serial_device_holder(e.chemin, h);
            return "occupé par " + detenteur(connu, h);
        }
        case I::Refuse:
            // The serial lines belong to the dialout group on Debian; a
            // service's device policy refuses the same way.
            if (settings_from_file_beside_program()) return "permission refusée";
            return "permission refusée (l'utilisateur doit être du groupe dialout)";
        case I::PasUneLigne: return "n'est pas une ligne série (ou c'est le terminal de l'opérateur)";
        case I::NonOuvert: return format("ne s'ouvre pas (erreur %d)", e.erreur);
        case I::Muet: return "aucune réponse à la sonde (l'interface est-elle allumée et reliée ?)";
        case I::AutreReponse: return "a répondu sans TAVIX : ce n'est pas une interface Tavix";
        case I::ErreurSonde: return "erreur de ligne pendant la sonde";
    }
    // Reached only for a value outside the listed issues; that line then shows no reason.
    return {};
}

}  // namespace

std::string conseil_sans_tavix(const Recherche& r) {
    std::string t = "Aucune interface Tavix trouvée :\n";
    // Only the first r.nb entries of r.essais are listed, one line per port tried, as "name = path
    // : reason".
    for (int i = 0; i < r.nb; ++i) {
        const EssaiPort& e = r.essais[i];
        t += format("  %s = %s : ", e.com, e.chemin) + raison(e) + "\n";
    }
    return t + ou_regler("Nommez le périphérique par LANQUET5_COM1 ou LANQUET5_COM2");
}

std::string conseil_port_tcp(unsigned short port, int erreur) {
    std::string t;
    // sock_bind_failure sorts the error number into three cases; the port's holder is sought only
    // when the port is in use.
    switch (sock_bind_failure(erreur)) {
        case BindFailure::InUse: {
            Holder h{};
            const bool connu = tcp_port_holder(port, h);
            t = format("Le port TCP %u est déjà utilisé par ", static_cast<unsigned>(port)) + detenteur(connu, h) +
                ".\n";
            break;
        }
        case BindFailure::Denied:
            t = format("Le système refuse le port TCP %u à ce programme (sous 1024, il faut être administrateur).\n",
                       static_cast<unsigned>(port));
            break;
        case BindFailure::Other:
            t = format("Le port TCP %u ne peut pas être ouvert (erreur %d).\n", static_cast<unsigned>(port), erreur);
            break;
    }
    // Every case ends with the same hint about LANQUET5_PORT.
    return t + ou_regler("Choisissez un autre port par LANQUET5_PORT");
}

std::string conseil_console(const char* console) {
    return format(
        "La console %s ne s'ouvre pas : lancez lanquet5 depuis un terminal, ou nommez-en une autre par "
        "LANQUET5_CONSOLE.\n",
        console);
}

std::string conseil_reseau(int erreur) {
    return format("Le réseau de cette machine ne répond pas au serveur (erreur %d) : est-il en service ?\n", erreur);
}
