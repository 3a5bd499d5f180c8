/*
 * Holds the client sockets in a fixed array of capacite entries: Add appends at the end and
 * Detache closes the gap it leaves.
 */
#include "clients/liste.h"

#include <type_traits>

#include "etat/verrous.h"

// Built before any code runs and never torn down (see etat/etat.h).
constinit LISTE file;
constinit TCriticalSection CS_fifo{rang_fifo};
static_assert(std::is_trivially_destructible_v<LISTE> && std::is_trivially_destructible_v<TCriticalSection>);

int LISTE::Add(int e) {
    if (ne >= capacite) return 0;
    t[ne++] = e;
    return 1;
}

int LISTE::Detache(int e) {
    int res = 0;
    if (ne <= 0) return 0;
    for (int i = 0; i < ne && res == 0; ++i) {
        if (t[i] == e) {
            // Later entries shift down one place, so admission order survives removal.
            for (int j = i + 1; j < ne; ++j) t[j - 1] = t[j];
            --ne;
            res = 1;
        }
    }
    return res;
}
