#include <array>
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
#include "protocole/paquet.h"

namespace {

// Two characters' time on the line at 9600 baud, 8N2, rounded up.
constexpr unsigned silence_surplus_ms = 3;

// A reply is its request's only when nothing came with it: a byte just before
// it (noise, the tail of an earlier reply) pushes its own last bytes out of
// the 13 read, and those then follow at once. Two characters' quiet after the
// 13th byte tells, and costs a clean cycle no more than that.
constexpr uint32_t silence_apres_reponse = 2;

using Releve = std::array<unsigned char, releve_len>;

void annonce(const char* texte) { coordm.affiche(texte, static_cast<int>(std::strlen(texte))); }

// The reply as a person can read it: printable bytes as they are, every other
// byte as a dot, one character per byte received. The console never gets a NUL.
void echo_reception(const Releve& recu, uint32_t bytes_recus) {
    char vu[releve_len];
    for (uint32_t i = 0; i < bytes_recus; ++i)
        vu[i] = (recu[i] >= 0x20 && recu[i] < 0x7F) ? static_cast<char>(recu[i]) : '.';
    coorde.affiche(vu, static_cast<int>(bytes_recus));
}

// A client whose send failed: counted off, dropped from the table, and its
// connection closed here, once. A socket the shutdown has ended stays open
// until then too, so it is never closed twice.
void erreur_emission(int sock) {
    char ch[64];
    std::snprintf(ch, sizeof ch, "++++++++++-> erreur en emission numero %5d ", net_last_error());
    annonce(ch);
    NbAppel.fetch_sub(1);
    affiche_appels(NbAppel);
    int retire;
    {
        TCriticalSection::Lock l(CS_fifo);
        retire = file.Detache(sock);
    }
    if (retire) sock_close(sock);
}

// The clients listed now. The list is copied so that no send is made with
// CS_fifo held: the acceptor would wait behind a slow send.
int clients_listes(int (&tl)[LISTE::capacite]) {
    TCriticalSection::Lock l(CS_fifo);
    const int nb = file.nel();
    for (int i = 0; i < nb; ++i) tl[i] = file[i];
    return nb;
}

// While no packet goes out (a silent or lost interface) no send can find a
// client gone: each listed connection is looked at instead, so that one whose
// peer closed, reset or vanished frees its place as a failed send would.
void ecarte_les_partis() {
    int tl[LISTE::capacite];
    const int nb = clients_listes(tl);
    for (int i = 0; i < nb; ++i)
        if (sock_failed(tl[i])) erreur_emission(tl[i]);
}

// The line hung up (the adapter pulled out): the dead descriptor goes, the
// clients stay, and no packet goes out until the interface is back.
void perd_tavix() {
    port_close(hCom);
    hCom = INVALID_PORT;
    annonce("+++++ tavix perdu, recherche en cours +++++ ");
}

// One try, a second after the last, at the device the interface was on; true
// once it answers there again, its line drained.
bool retrouve_tavix() {
    if (arret.wait_for(1000)) return false;
    const int port = rouvre_tavix();
    if (port == INVALID_PORT) return false;
    hCom = port;
    annonce("+++++ tavix retrouve +++++ ");
    vide_tampon(hCom);
    return true;
}

// Whether a failed call on the line means the line is gone.
bool ligne_perdue(bool reussi) { return !reussi && port_line_gone(port_last_error()); }

// Empties the line, then writes the request and notes the tick it went at.
// `silence_ms` is how long the line must have been quiet before the request,
// so that what is still on its way goes with the discard: a character or two
// after bytes found waiting there; the read bound after a cycle that sent no
// packet, for the rest of a reply cut short, a reply come too late or whatever
// came with one. False once the line is gone.
bool demande(unsigned& silence_ms, uint32_t& tick) {
    // What the line still holds (the surplus of a long reply, a reply come
    // too late, noise) belongs to no request to come: the 13 bytes read after
    // this request must be its own reply.
    uint32_t jetes = 0;
    if (ligne_perdue(port_discard_input(hCom, silence_ms, &jetes, &arret))) return false;
    silence_ms = jetes > 0 ? silence_surplus_ms : 0;
    if (jetes > 0 && bavard) out_printf("jetes : %u ", jetes);

    bool ecrit;
    {
        TCriticalSection::Lock l(CS_tavix);
        uint32_t ecrits = 0;
        ecrit = port_write(hCom, tavix_requete, static_cast<uint32_t>(requete_len), &ecrits);
        tick = tick_count();
    }
    return !ligne_perdue(ecrit);
}

enum class Reponse { seule, aucune, ligne_perdue };

// Reads the 13-byte reply. It is this cycle's only when it came whole, in
// time, and the line then stayed quiet: thirteen bytes among more cannot be
// told apart, so none of them goes out as a measurement.
Reponse lis_reponse(Releve& releve, uint32_t& bytes_recus) {
    const bool lu = port_read_bounded(hCom, releve.data(), releve_len, &bytes_recus, borne_reponse_ms, &arret);
    if (ligne_perdue(lu)) return Reponse::ligne_perdue;
    if (!lu || bytes_recus != releve_len) return Reponse::aucune;
    uint32_t de_trop = 0;
    if (ligne_perdue(port_wait_input(hCom, silence_apres_reponse, &de_trop, &arret))) return Reponse::ligne_perdue;
    if (de_trop > 0 && bavard) out_printf("rejet : %u octets de trop ", de_trop);
    return de_trop == 0 ? Reponse::seule : Reponse::aucune;
}

// A client that has gone, or lets its buffer fill, is dropped on the spot;
// the clients after it still get this cycle's packet.
void diffuse(const unsigned char (&paquet)[paquet_len]) {
    int tl[LISTE::capacite];
    const int nb = clients_listes(tl);
    const int longueur = static_cast<int>(paquet_len);
    for (int i = 0; i < nb; ++i) {
        int bytes_emis;
        {
            TCriticalSection::Lock l(CS_socket);
            bytes_emis = sock_send(tl[i], paquet, paquet_len);
        }
        if (bavard) out_printf(" %d taches, tache%d  bytes_emis:%ld  ", nb, i, static_cast<long>(longueur));
        // Fewer than the whole packet breaks the framing of every later one
        // on that connection: as good as a failed send.
        if (bytes_emis != longueur) erreur_emission(tl[i]);
    }
}

}  // namespace

uint32_t ThreadEmet(void*) {
    // Its clients' packets come before anything shown: what the console or
    // the standard output does not take at once is dropped.
    output_never_waits();
    unsigned silence_ms = 0;
    annonce("Thread_emet actif ");
    vide_tampon(hCom);

    while (finir.load() == 0) {
        // A text another writer kept from the console goes out a cycle late.
        ecran_rattrape();
        if (hCom == INVALID_PORT && !retrouve_tavix()) {
            ecarte_les_partis();
            continue;
        }
        uint32_t tick = 0;
        if (!demande(silence_ms, tick)) {
            perd_tavix();
            continue;
        }
        arret.wait_for(dtsleep);

        Releve releve{};
        uint32_t bytes_recus = 0;
        const Reponse r = lis_reponse(releve, bytes_recus);
        if (r == Reponse::ligne_perdue) {
            perd_tavix();
            continue;
        }
        // No packet this cycle. A reply still to come after the bound belongs
        // to no cycle: the line must have been quiet that long before the next
        // request, or it would pass for that request's reply.
        if (r == Reponse::aucune) {
            silence_ms = borne_reponse_ms;
            echo_reception(releve, bytes_recus);
            ecarte_les_partis();
            continue;
        }
        unsigned char paquet[paquet_len];
        encode_paquet(Paquet{0, tick, releve}, paquet);
        diffuse(paquet);
        if (bavard) echo_reception(releve, bytes_recus);
    }
    return 2;
}
