// Windows has a COORD of its own, and so has the console's interface (which
// knows no system types): Windows' is renamed while its headers are read,
// and is struct _COORD here.
#define COORD WIN32_COORD
#include <windows.h>
#undef COORD

#include "platform/console.h"

#include <atomic>
#include <cstring>

#include "platform/win32/terminal.h"

namespace {

// The console's colours when we opened it, for clrscr and console_restore.
WORD own_colours = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
// The console's input mode when we opened it: the console outlives us when
// started from a command prompt, and is given back its mouse selection.
DWORD own_input_mode = 0;
bool input_mode_changed = false;
// The attribute set last.
WORD current_attribute = 0;
bool attribute_set = false;

// Handles are kept in an int: Windows guarantees that only their lower 32 bits
// are significant, so that 32- and 64-bit programs can share them.
HANDLE handle_of(int h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

HANDLE console() { return static_cast<HANDLE>(terminal_console()); }

}  // namespace

const char* console_default_device() { return "CONOUT$"; }

int console_open(const char* device) {
    HANDLE h = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return INVALID_CONSOLE;
    // A file or a device that is no console (NUL, for a server nobody
    // watches) takes the texts as they are, as a file does on Linux; the
    // colour and cursor calls fail on it without harm.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(h, &info)) own_colours = info.wAttributes;
    // A click in the window starts a selection, and while one is under way
    // every write to the console waits: the measurement thread would stall
    // on its next text. Selecting with the mouse is given up for that.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode))
        if (SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) | ENABLE_EXTENDED_FLAGS)) {
            own_input_mode = mode;
            input_mode_changed = true;
        }
    terminal_set_console(h);
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

void console_set_attribute(int h, uint16_t attribute) {
    TCriticalSection::OutputLock g(terminal_lock());
    if (!g.owns() || terminal_given_back()) return;
    current_attribute = attribute & 0xFF;
    attribute_set = true;
    SetConsoleTextAttribute(handle_of(h), current_attribute);
}

void console_write_at(int h, uint16_t attribute, COORD position, const char* t, int n, CodePage cp) {
    TCriticalSection::OutputLock g(terminal_lock());
    if (!g.owns() || terminal_given_back()) return;
    HANDLE c = handle_of(h);
    current_attribute = attribute & 0xFF;
    attribute_set = true;
    SetConsoleTextAttribute(c, current_attribute);
    _COORD at{static_cast<SHORT>(position.X < 0 ? 0 : position.X), static_cast<SHORT>(position.Y < 0 ? 0 : position.Y)};
    SetConsoleCursorPosition(c, at);
    if (n > 0) terminal_emit(c, t, static_cast<size_t>(n), cp);
}

void console_set_title(const char* title) {
    // The host name in it comes in the ANSI code page, as do our texts.
    wchar_t wide[160];
    const int len = static_cast<int>(strnlen(title, sizeof wide / sizeof wide[0] - 1));
    int w = MultiByteToWideChar(1252, 0, title, len, wide, static_cast<int>(sizeof wide / sizeof wide[0]) - 1);
    if (w < 0) w = 0;
    wide[w] = L'\0';
    SetConsoleTitleW(wide);
}

void clrscr() {
    HANDLE c = console();
    if (c == nullptr) return;
    TCriticalSection::OutputLock g(terminal_lock());
    if (!g.owns() || terminal_given_back()) return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(c, &info)) return;
    // Blank in the console's own colours, as a terminal's erase leaves it; the
    // attribute in force stays for what is written next.
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD done = 0;
    _COORD origin{0, 0};
    FillConsoleOutputCharacterW(c, L' ', cells, origin, &done);
    FillConsoleOutputAttribute(c, own_colours, cells, origin, &done);
    SetConsoleCursorPosition(c, origin);
    if (attribute_set) SetConsoleTextAttribute(c, current_attribute);
}

void gotoxy(int x, int y) {
    HANDLE c = console();
    if (c == nullptr) return;
    TCriticalSection::OutputLock g(terminal_lock());
    if (!g.owns() || terminal_given_back()) return;
    _COORD at{static_cast<SHORT>(x > 0 ? x - 1 : 0), static_cast<SHORT>(y > 0 ? y - 1 : 0)};
    SetConsoleCursorPosition(c, at);
}

void console_restore() {
    HANDLE c = console();
    if (c == nullptr) return;
    // Waited for: every writer holds it for a moment only, and none may come
    // after.
    TCriticalSection::Lock g(terminal_lock());
    if (terminal_given_back()) return;
    terminal_mark_given_back();
    SetConsoleTextAttribute(c, own_colours);
    if (input_mode_changed) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), own_input_mode | ENABLE_EXTENDED_FLAGS);
}
