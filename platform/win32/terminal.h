// Shared by the console and the plain text output: both land on the same
// Win32 console, so their texts are converted alike and never interleave.
#pragma once
#include <cstddef>

#include "platform/code_page.h"
#include "platform/threads.h"

// Held across each write, so that an attribute, a cursor move and a text go
// out together. Taken through TCriticalSection::OutputLock, which a thread
// that never waits on output gives up at once when another holds it.
TCriticalSection& terminal_lock();

// Writes n bytes to the output handle h: on a console, converted from the
// given code page to the console's wide characters (an inert control byte
// shown as a blank, so that a stray byte cannot move the cursor); to a file
// or a pipe, the bytes as they are. Caller holds terminal_lock().
void terminal_emit(void* h, const char* t, size_t n, CodePage cp);

// Once the console has its own colours back, nothing more from any thread
// reaches it, nor the standard outputs: a thread still running at the end
// must not leave the console in the band's colours. Caller holds
// terminal_lock() for both.
void terminal_mark_given_back();
bool terminal_given_back();

// The console opened by console_open, nullptr before.
void* terminal_console();
void terminal_set_console(void* h);
