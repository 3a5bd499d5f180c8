#include <cstdio>
#include <cstring>

#include "device/tavix.h"
#include "etat/etat.h"
#include "etat/verrous.h"
#include "platform/serial_line.h"
#include "platform/settings.h"
#include "platform/text_output.h"
#include "platform/threads.h"

constinit int hCom = -1;
// Built before any code runs and never torn down (see etat/etat.h).
constinit TCriticalSection CS_tavix{rang_tavix};
constinit TCriticalSection CS_socket{rang_socket};

namespace {

// The device the interface was found on, opened again when it comes back.
const char* chemin_tavix = nullptr;

// The device behind a COM name on this machine: the first two serial ports
// unless LANQUET5_COM1 or LANQUET5_COM2 name another (/dev/ttyUSB0, a link
// under /dev/serial/by-id/, COM7).
const char* peripherique(const char* com) {
    if (std::strcmp(com, "COM1") == 0) return setting_text("LANQUET5_COM1", port_default_device(1));
    return setting_text("LANQUET5_COM2", port_default_device(2));
}

// Muette: nothing came; Absente: something came, without TAVIX.
enum class Sonde { Presente, EchecEcriture, ErreurLigne, Muette, Absente };

// The identification probe on a freshly opened port: the line set up, "XERR\r",
// half a second, then one read of what waits, which must hold "TAVIX" and come
// without a line error. *rep gets the error mask of a failed query.
Sonde sonde(int port, uint32_t* rep) {
    SerialSettings dcb;
    char demande[150];
    char reponse[500];
    uint32_t en_attente = 0;

    port_get_settings(port, dcb);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = 0;
    dcb.StopBits = 2;
    port_set_settings(port, dcb);

    std::strcpy(demande, "XERR\r");
    if (!port_write(port, demande, static_cast<uint32_t>(std::strlen(demande)), rep)) return Sonde::EchecEcriture;
    arret.wait_for(500);
    if (!port_status(port, rep, &en_attente) || *rep != 0) return Sonde::ErreurLigne;
    // One read of what is waiting, kept to 499 bytes so the text and its
    // terminating zero fit; the rest stays queued.
    const uint32_t a_lire = en_attente < 499 ? en_attente : 499;
    uint32_t lus = 0;
    if (en_attente == 0) return Sonde::Muette;
    if (port_read(port, reponse, a_lire, &lus)) {
        reponse[lus] = '\0';
        if (std::strstr(reponse, "TAVIX") != nullptr) return Sonde::Presente;
    }
    return Sonde::Absente;
}

// After a successful probe: the interface is told to stop sending by itself.
void arrete_envois(int port) {
    char demande[] = "XSTOPS 0\r";
    uint32_t rep = 0;
    port_write(port, demande, static_cast<uint32_t>(std::strlen(demande)), &rep);
}

}  // namespace

namespace {

EssaiPort::Issue issue_d_ouverture(int erreur) {
    switch (port_open_failure(erreur)) {
        case PortOpenFailure::Missing: return EssaiPort::Issue::Absent;
        case PortOpenFailure::NoDevice: return EssaiPort::Issue::SansPeripherique;
        case PortOpenFailure::Busy: return EssaiPort::Issue::Occupe;
        case PortOpenFailure::Denied: return EssaiPort::Issue::Refuse;
        case PortOpenFailure::NotALine: return EssaiPort::Issue::PasUneLigne;
        case PortOpenFailure::Other: break;
    }
    return EssaiPort::Issue::NonOuvert;
}

// Opens the device behind com, noting the outcome of a failed open.
int ouvre(const char* com, Recherche& r) {
    chemin_tavix = peripherique(com);
    const int port = port_open(chemin_tavix);
    EssaiPort& e = r.essais[r.nb++];
    e = EssaiPort{com, chemin_tavix, EssaiPort::Issue::Trouve, 0};
    if (port == INVALID_PORT) {
        e.erreur = port_last_error();
        e.issue = issue_d_ouverture(e.erreur);
    }
    return port;
}

}  // namespace

int cherche_tavix(int& port, Recherche* recherche) {
    Recherche locale;
    Recherche& r = recherche != nullptr ? *recherche : locale;
    r.nb = 0;
    port = ouvre("COM1", r);
    if (port == INVALID_PORT) port = ouvre("COM2", r);
    if (port == INVALID_PORT) return -1;

    EssaiPort& essai = r.essais[r.nb - 1];
    uint32_t rep = 0;
    switch (sonde(port, &rep)) {
        case Sonde::Presente: arrete_envois(port); return 0;
        case Sonde::EchecEcriture:
            essai.issue = EssaiPort::Issue::ErreurSonde;
            out_puts("\nprobl\xE8me");
            break;
        case Sonde::ErreurLigne:
            essai.issue = EssaiPort::Issue::ErreurSonde;
            out_printf(
                "\nprobl\xE8me r\xE9"
                "ception lasterror:%d  rep:%ld",
                port_last_error(), static_cast<long>(rep));
            break;
        case Sonde::Muette: essai.issue = EssaiPort::Issue::Muet; break;
        case Sonde::Absente: essai.issue = EssaiPort::Issue::AutreReponse; break;
    }
    return -1;
}

int rouvre_tavix() {
    if (chemin_tavix == nullptr) return INVALID_PORT;
    const int port = port_open(chemin_tavix);
    if (port == INVALID_PORT) return INVALID_PORT;
    uint32_t rep = 0;
    if (sonde(port, &rep) != Sonde::Presente) {
        port_close(port);
        return INVALID_PORT;
    }
    arrete_envois(port);
    return port;
}

void vide_tampon(int port) {
    char tampon[20];
    uint32_t erreurs = 0, en_attente = 0, lus = 0;
    if (!port_status(port, &erreurs, &en_attente)) return;
    out_printf("reste : %d ", static_cast<int>(en_attente));
    // A device that never stops sending must not keep the thread here past
    // the shutdown.
    while (en_attente > 0 && !arret.is_set()) {
        port_read(port, tampon, en_attente < sizeof tampon ? en_attente : sizeof tampon, &lus);
        port_status(port, &erreurs, &en_attente);
        out_printf("reste : %d ", static_cast<int>(en_attente));
    }
}
