/*
 * Stretches test timeouts by a positive LANQUET5_TEST_SLOWDOWN factor, else unscaled.
 */
#include "banc/attente.h"

#include <cstdlib>

double delai(double seconds) {
    const char* s = std::getenv("LANQUET5_TEST_SLOWDOWN");
    double f = s ? std::atof(s) : 1.0;
    return seconds * (f > 0 ? f : 1.0);
}
