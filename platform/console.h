// A text console with colour attributes and absolute cursor placement, on a
// terminal: a handful of escape sequences get there.
#pragma once
#include <cstdint>

#include "platform/code_page.h"

// A console cell position, column X and row Y, both counted from 0.
struct COORD {
    int16_t X;
    int16_t Y;
};

constexpr int INVALID_CONSOLE = -1;

// The console device when no setting names another: the terminal the process
// runs in.
const char* console_default_device();

// Opens the console on a terminal device; INVALID_CONSOLE when it cannot be
// opened, as under a service manager with no terminal.
int console_open(const char* device);

// Attribute in the console encoding: bits 0-3 text colour, bits 4-7 background,
// 1 blue, 2 green, 4 red, 8 intensity. Text written afterwards takes it.
void console_set_attribute(int h, uint16_t attribute);
// Sets the attribute, places the cursor and writes n bytes there, with no other
// output in between; the attribute stays set. The bytes are shown as the
// characters they are in code page cp (on a terminal that is not UTF-8, as
// they are); a line feed goes to the start of the next row; a NUL or another
// control byte the console would not act on shows as a blank, so no byte can
// ever reach the terminal as part of an escape sequence.
void console_write_at(int h, uint16_t attribute, COORD position, const char* t, int n, CodePage cp);
void console_set_title(const char* title);

// Every cell blank in the terminal's own colours, cursor top-left; the attribute
// set last stays in force for later output.
void clrscr();
// Cursor to column x, row y, counted from 1.
void gotoxy(int x, int y);
// Leaves the terminal in its normal colours; safe to call more than once. On
// a terminal it is the last thing written: what any thread writes later, to
// the console or the standard outputs, is dropped.
void console_restore();
