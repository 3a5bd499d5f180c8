#include <cstdio>
#include <cstring>

#include "clients/accepteur.h"
#include "clients/liste.h"
#include "console/ecran.h"
#include "device/tavix.h"
#include "etat/etat.h"
#include "platform/network.h"
#include "platform/serial_line.h"
#include "platform/text_output.h"
#include "platform/threads.h"

namespace {

// Two characters' time on the line at 9600 baud, 8N2, rounded up.
constexpr unsigned silence_surplus_ms = 3;

// A reply is its request's only when nothing came with it: a byte just before
// it (noise, the tail of an earlier reply) pushes its own last bytes out of
// the 13 read, and those then follow at once. Two characters' quiet after the
// 13th byte tells, and costs a clean cycle no more than that.
constexpr uint32_t silence_apres_reponse = 2;

// Eleven one-byte commands, each but the last followed by a carriage return.
const unsigned char image_demande[22] = {0x40, 0x0D, 0x41, 0x0D, 0x42, 0x0D, 0x43, 0x0D, 0x44, 0x0D, 0x45,
                                         0x0D, 0x46, 0x0D, 0x47, 0x0D, 0xC0, 0x0D, 0xD0, 0x0D, 0xD1, 0x00};

// The reply as a person can read it: printable bytes as they are, every other
// byte as a dot, one character per byte received. The console never gets a NUL.
void echo_reception(const unsigned char* recu, uint32_t bytes_recus, char* ch) {
    for (uint32_t i = 0; i < bytes_recus; ++i)
        ch[i] = (recu[i] >= 0x20 && recu[i] < 0x7F) ? static_cast<char>(recu[i]) : '.';
    coorde.affiche(ch, static_cast<int>(bytes_recus));
}

// A client whose send failed: counted off, dropped from the table, and its
// connection closed here, once. A socket the shutdown has ended stays open
// until then too, so it is never closed twice.
void erreur_emission(int sock, char* ch) {
    std::snprintf(ch, 100, "++++++++++-> erreur en emission numero %5d ", net_last_error());
    coordm.affiche(ch, static_cast<int>(std::strlen(ch)));
    NbAppel.fetch_sub(1);
    affiche_appels(NbAppel);
    int retire;
    {
        TCriticalSection::Lock l(CS_fifo);
        retire = file.Detache(sock);
    }
    if (retire) sock_close(sock);
}

// While no packet goes out (a silent or lost interface) no send can find a
// client gone: each listed connection is looked at instead, so that one whose
// peer closed, reset or vanished frees its place as a failed send would.
void ecarte_les_partis(int* tl, char* ch) {
    int nb;
    {
        TCriticalSection::Lock l(CS_fifo);
        nb = file.nel();
        for (int i = 0; i < nb; ++i) tl[i] = file[i];
    }
    for (int i = 0; i < nb; ++i)
        if (sock_failed(tl[i])) erreur_emission(tl[i], ch);
}

// The line hung up (the adapter pulled out): the dead descriptor goes, the
// clients stay, and no packet goes out until the interface is back.
void perd_tavix(char* ch) {
    port_close(hCom);
    hCom = INVALID_PORT;
    std::snprintf(ch, 100, "+++++ tavix perdu, recherche en cours +++++ ");
    coordm.affiche(ch, static_cast<int>(std::strlen(ch)));
}

// One try, a second after the last, at the device the interface was on; true
// once it answers there again, its line drained.
bool retrouve_tavix(char* ch) {
    if (arret.wait_for(1000)) return false;
    const int port = rouvre_tavix();
    if (port == INVALID_PORT) return false;
    hCom = port;
    std::snprintf(ch, 100, "+++++ tavix retrouve +++++ ");
    coordm.affiche(ch, static_cast<int>(std::strlen(ch)));
    vide_tampon(hCom);
    return true;
}

}  // namespace

uint32_t ThreadEmet(void*) {
    // Its clients' packets come before anything shown: what the console or
    // the standard output does not take at once is dropped.
    output_never_waits();
    unsigned char dem[22];
    unsigned char tampon[100];
    uint32_t bytes_recus = 0;
    uint32_t tick = 0;
    int tl[LISTE::capacite];
    int nb = 0;
    int bytes_emis = 0;
    char ch[100];
    // How long the line must have been quiet before the next request, so that
    // what is still on its way goes with the discard: a character or two
    // after bytes found waiting there; the read bound after a cycle that sent
    // no packet, for the rest of a reply cut short, a reply come too late or
    // whatever came with one.
    unsigned silence_ms = 0;

    std::snprintf(ch, sizeof ch, "Thread_emet actif ");
    coordm.affiche(ch, static_cast<int>(std::strlen(ch)));
    vide_tampon(hCom);

    while (finir.load() == 0) {
        // A text another writer kept from the console goes out a cycle late.
        ecran_rattrape();
        if (hCom == INVALID_PORT && !retrouve_tavix(ch)) {
            ecarte_les_partis(tl, ch);
            continue;
        }

        // What the line still holds (the surplus of a long reply, a reply
        // come too late, noise) belongs to no request to come: the 13 bytes
        // read after this request must be its own reply.
        uint32_t jetes = 0;
        if (!port_discard_input(hCom, silence_ms, &jetes, &arret) && port_line_gone(port_last_error())) {
            perd_tavix(ch);
            continue;
        }
        silence_ms = jetes > 0 ? silence_surplus_ms : 0;
        if (jetes > 0 && bavard) out_printf("jetes : %u ", jetes);

        std::memcpy(dem, image_demande, sizeof dem);
        bool ecrit;
        {
            TCriticalSection::Lock l(CS_tavix);
            uint32_t ecrits = 0;
            ecrit = port_write(hCom, dem, static_cast<uint32_t>(std::strlen(reinterpret_cast<char*>(dem))), &ecrits);
            tick = tick_count();
        }
        if (!ecrit && port_line_gone(port_last_error())) {
            perd_tavix(ch);
            continue;
        }
        arret.wait_for(dtsleep);

        std::memset(tampon, 0, sizeof tampon);
        tampon[1] = static_cast<unsigned char>(tick);
        tampon[2] = static_cast<unsigned char>(tick >> 8);
        tampon[3] = static_cast<unsigned char>(tick >> 16);
        tampon[4] = static_cast<unsigned char>(tick >> 24);

        const bool lu = port_read_bounded(hCom, tampon + 5, 13, &bytes_recus, borne_reponse_ms, &arret);
        if (!lu && port_line_gone(port_last_error())) {
            perd_tavix(ch);
            continue;
        }
        bool reponse_seule = lu && bytes_recus == 13;
        if (reponse_seule) {
            uint32_t de_trop = 0;
            if (!port_wait_input(hCom, silence_apres_reponse, &de_trop, &arret) && port_line_gone(port_last_error())) {
                perd_tavix(ch);
                continue;
            }
            // Thirteen bytes among more: which of them are this cycle's reply
            // cannot be told, so none goes out as a measurement.
            if (de_trop > 0 && bavard) out_printf("rejet : %u octets de trop ", de_trop);
            reponse_seule = de_trop == 0;
        }
        // No packet this cycle. A reply still to come after the bound belongs
        // to no cycle: the line must have been quiet that long before the next
        // request, or it would pass for that request's reply.
        if (!reponse_seule) {
            silence_ms = borne_reponse_ms;
            echo_reception(tampon + 5, bytes_recus, ch);
            ecarte_les_partis(tl, ch);
            continue;
        }

        {
            TCriticalSection::Lock l(CS_fifo);
            if (!file.Vide())
                for (int i = 0; i < file.nel(); ++i) tl[i] = file[i];
            nb = file.nel();
        }

        // A client that has gone, or lets its buffer fill, is dropped on the
        // spot; the clients after it still get this cycle's packet.
        const int longueur = static_cast<int>(bytes_recus + 5);
        for (int i = 0; i < nb; ++i) {
            {
                TCriticalSection::Lock l(CS_socket);
                bytes_emis = sock_send(tl[i], tampon, static_cast<size_t>(longueur));
            }
            if (bavard) out_printf(" %d taches, tache%d  bytes_emis:%ld  ", nb, i, static_cast<long>(longueur));
            // Fewer than the whole packet breaks the framing of every later one
            // on that connection: as good as a failed send.
            if (bytes_emis != longueur) erreur_emission(tl[i], ch);
        }
        if (bavard) echo_reception(tampon + 5, bytes_recus, ch);
    }
    return 2;
}
