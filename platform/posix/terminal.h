// Shared by the console and the plain text output: both land on the same
// terminal, so their bytes are rendered alike and never interleave mid-sequence.
#pragma once
#include <cstddef>

#include "platform/code_page.h"
#include "platform/threads.h"

// Held across each write, so that an attribute, a cursor move and a text go
// out together. Taken through TCriticalSection::OutputLock, which a thread
// that never waits on output gives up at once when another holds it.
TCriticalSection& terminal_lock();

// Writes n bytes to fd, rendered for a terminal when fd is one (each byte as
// the character it is in code page cp, line feed as carriage return plus line
// feed, inert control bytes as blanks),
// as they are otherwise. Never waits: what fd does not take at once is
// dropped. Standard output on the console's terminal goes the console's way,
// in order with its other writes. Caller holds terminal_lock().
void terminal_emit(int fd, const char* t, size_t n, CodePage cp);
// Writes bytes exactly as given (escape sequences). Caller holds terminal_lock().
void terminal_emit_raw(int fd, const char* t, size_t n);

// Writes the sequence that gives the terminal back (its own colours and
// modes), after which nothing more from any thread reaches any output: a
// thread still running at the end must not leave the terminal in its colours.
// Once only; later calls write nothing. Caller holds terminal_lock().
void terminal_give_back(int fd, const char* t, size_t n);
// The same from a signal handler, which may not take the lock: the writes
// already under way end first (for a short while at most), then the sequence
// goes out.
void terminal_give_back_from_signal(int fd, const char* t, size_t n);

// The console's descriptor once opened, for the signal path that has to put the
// colours back before the process ends; -1 before.
int terminal_console_fd();
void terminal_set_console_fd(int fd);
