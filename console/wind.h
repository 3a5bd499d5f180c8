// A console window: a band of whole rows with its own cursor and colours.
// Texts written one after another run on through the band's rows and start
// again on its first row after its last; nothing is ever cleared.
#pragma once
#include <cstdint>

#include "platform/console.h"
#include "platform/threads.h"

// The console output, opened by main before any window is written.
extern int hConsole;
// Taken by every window write, so that attribute, cursor and text go out
// together. Its place in the lock order: etat/verrous.h.
extern TCriticalSection CS_ecran;

class wind {
public:
    // The background comes before the text colour here, as callers list them.
    // A window's texts are in Windows-1252 unless it says otherwise (the
    // banner's are in the console's own code page, 850).
    constexpr wind(int16_t ligned, int16_t lignef, int32_t pinc, uint16_t fond, uint16_t ctexte,
                   CodePage page = CodePage::Ansi1252)
        : c{1, ligned}, ld(ligned), lf(lignef), colortexte(ctexte), colorfond(fond), incrementer(pinc), page_(page) {}
    constexpr wind(int16_t ligned, int16_t lignef)
        : c{0, ligned}, ld(ligned), lf(lignef), colortexte(14), colorfond(0), incrementer(1) {}

    // Writes n characters of t at the window cursor and moves the cursor on.
    // A thread that never waits on output and finds another writer at the
    // console keeps the text for its next write or rattrape().
    void affiche(const char* t, int n);
    // Writes n characters of t at an absolute screen position in the window's
    // colours; the window cursor stays where it was. False when a thread that
    // never waits on output found another writer at the console: nothing was
    // kept, as a text for a fixed place may be stale by the next try.
    bool affiche_at(const char* t, int n, int16_t cx, int16_t cy);
    // Writes what the calling thread kept, if the console is free now.
    static void rattrape();

    // The window cursor, for the tests.
    COORD curseur() const;

private:
    uint16_t attribut() const { return colortexte | colorfond; }
    // Moves the cursor down that many rows, from the band's last row to its first.
    void avance(int rangs);
    // affiche, once CS_ecran is held.
    void ecrit(const char* t, int n);
    // Writes the kept texts in the order they came, under CS_ecran.
    static void ecrit_les_gardes();

    COORD c;
    int16_t ld;
    int16_t lf;
    uint16_t colortexte;
    uint16_t colorfond;
    // The increment setting each window is built with; nothing reads it.
    [[maybe_unused]] int32_t incrementer;
    CodePage page_ = CodePage::Ansi1252;
};
