#include "clients/accepteur.h"

#include <cstdio>
#include <cstring>

#include "clients/liste.h"
#include "console/ecran.h"
#include "console/wind.h"
#include "etat/etat.h"
#include "platform/network.h"
#include "protocole/occupe.h"

constinit std::atomic<int32_t> NbAppel{0};

namespace {

// No send to a client ever waits (a full buffer counts as a failed send), so a
// client that stops reading costs the others nothing. The buffer is fixed and
// small, yet an 18-byte packet takes some 300 bytes of it until the peer
// acknowledges it, and a peer acknowledges small packets late: 16 KiB keeps
// a hundred of them, so that a client that reads is never taken for one that
// stopped. A peer that vanishes without a word is found by the bound on
// unacknowledged data while packets go, and by keep-alive probes while none
// do (a silent or lost interface).
constexpr SendPolicy politique_clients{16384, 8000, 10, 5, 3};

}  // namespace

uint32_t ThreadSocketAccept::Run() {
    char ch[50];
    for (;;) {
        if (finir.load() != 0) return fin_demandee;
        affiche_appels(NbAppel);
        const int g = sock_accept(s, politique_clients);
        if (g == SOCK_RETRY) {
            // Out of descriptors or memory: the caller waits in the queue
            // until a connection goes, or the server stops.
            arret.wait_for(100);
            continue;
        }
        if (g == INVALID_SOCK) {
            std::snprintf(ch, sizeof ch, "+++++ erreur accept ++++++ ");
            coordm.affiche(ch, static_cast<int>(std::strlen(ch)));
            return fin_accept;
        }
        if (g < 0) {
            std::snprintf(ch, sizeof ch, "erreur sur appel accept() n\xB0 %d \n", net_last_error());
            coordm.affiche(ch, static_cast<int>(std::strlen(ch)));
            return erreur_accept;
        }
        const int32_t appels = NbAppel.fetch_add(1) + 1;
        if (appels <= limite_appels) {
            TCriticalSection::Lock l(CS_fifo);
            if (!file.IsFull()) {
                file.Add(g);
                continue;
            }
        }
        std::snprintf(ch, sizeof ch, " tavix occupe %d ", appels);
        coordm.affiche(ch, static_cast<int>(std::strlen(ch)));
        const std::string occupe = texte_occupe(acceuil);
        sock_send(g, occupe.data(), occupe.size());
        NbAppel.fetch_sub(1);
        sock_close(g);
    }
}
