// The fixed picture of the operator's screen: the five windows, the banner and
// the status row.
#pragma once
#include <atomic>
#include <cstdint>

#include "console/wind.h"

extern wind coorde;   // reception band, rows 14-16
extern wind coordr;   // rows 10-12
extern wind coordm;   // message band, rows 18-21
extern wind coordnc;  // status row 22, identification row 23
extern wind coordi;   // banner, rows 0-8

// Clears the screen and draws the banner, telling callers the TCP port it
// serves; its first row is drawn once before the clear too, so the console
// takes the banner colours at once.
void dessine_banniere(unsigned short port);

// The banner's row that tells callers where to connect, line end included,
// into `ligne`; returns its length. With port 2000 it is the original row
// byte for byte; with any port it fits in the 80 columns.
int ligne_d_appel(unsigned short port, char (&ligne)[82]);

// "appels en cours %d" with the count as it stands, at column 50 of row 22,
// followed by enough blanks to cover the longest count: a count that loses a
// digit must not leave the old last digit standing (10 then 9 would read 90).
void affiche_appels(const std::atomic<int32_t>& appels);

// Shows what the calling thread, one that never waits on output, could not
// show because another writer held the console: its band texts and the count.
// Takes no lock when it kept nothing.
void ecran_rattrape();
