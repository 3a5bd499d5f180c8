#include "platform/win32/terminal.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<void*> console_handle{nullptr};

// The console moves to the start of the next row on a line feed and acts on
// carriage return, tab, backspace and bell; any other control byte would be
// shown as a glyph of the code page (a NUL as nothing at all), so it is a
// blank, as it is on a terminal.
char shown_byte(unsigned char b) {
    if (b == '\n' || b == '\r' || b == '\t' || b == '\b' || b == '\a') return static_cast<char>(b);
    if (b < 0x20 || b == 0x7F) return ' ';
    return static_cast<char>(b);
}

// Whether h is a console screen buffer rather than a file or a pipe.
bool is_console(HANDLE h) {
    DWORD mode;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

void write_bytes(HANDLE h, const char* t, size_t n) {
    while (n > 0) {
        DWORD done = 0;
        const DWORD chunk = n > 65536 ? 65536 : static_cast<DWORD>(n);
        if (!WriteFile(h, t, chunk, &done, nullptr) || done == 0) return;
        t += done;
        n -= done;
    }
}

}  // namespace

TCriticalSection& terminal_lock() {
    static constinit TCriticalSection lock;
    return lock;
}

void* terminal_console() { return console_handle.load(); }
void terminal_set_console(void* h) { console_handle.store(h); }

void terminal_emit(void* out, const char* t, size_t n, CodePage cp) {
    HANDLE h = static_cast<HANDLE>(out);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || n == 0) return;
    if (!is_console(h)) {
        write_bytes(h, t, n);
        return;
    }
    const UINT page = cp == CodePage::Oem850 ? 850 : 1252;
    // Converted in pieces through fixed buffers: a real-time writer must not
    // allocate. Both code pages are single-byte, one character per byte.
    char bytes[256];
    wchar_t wide[256];
    while (n > 0) {
        const size_t k = n < sizeof bytes ? n : sizeof bytes;
        for (size_t i = 0; i < k; ++i) bytes[i] = shown_byte(static_cast<unsigned char>(t[i]));
        int w = MultiByteToWideChar(page, 0, bytes, static_cast<int>(k), wide, 256);
        if (w <= 0) {
            // A system without that code page: the ASCII at least.
            w = static_cast<int>(k);
            for (size_t i = 0; i < k; ++i) {
                const unsigned char b = static_cast<unsigned char>(bytes[i]);
                wide[i] = b < 0x80 ? static_cast<wchar_t>(b) : L'?';
            }
        }
        DWORD done = 0;
        WriteConsoleW(h, wide, static_cast<DWORD>(w), &done, nullptr);
        t += k;
        n -= k;
    }
}
