/*
 * Defines the shared run state with its starting values: no shutdown, quiet output, a 50 ms pause.
 */
#include "etat/etat.h"

constinit std::atomic<int32_t> finir{0};
StopEvent arret;
constinit int32_t bavard = 0;
constinit uint16_t dtsleep = 50;
constinit char acceuil[100] = "";
