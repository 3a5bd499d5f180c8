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

// A pipe nobody drains (a frozen program reading our output) must not hold
// up the threads that write to it. Our end of a pipe is put in non-blocking
// mode, where a write takes what fits, which may be nothing: a thread that
// never waits on output drops the rest at once; the others wait this long
// at most for room, and once one has given up, the following writes to that
// pipe drop their bytes at once until it takes bytes again.
constexpr DWORD stalled_output_ms = 2000;

struct PipeState {
    HANDLE h = nullptr;
    bool nowait = false;  // in non-blocking mode: a write never waits
    bool stalled = false;
};
// Standard output and standard error: a few handles at most.
PipeState pipes[4];

PipeState& pipe_state(HANDLE h) {
    static PipeState spare;
    PipeState* p = nullptr;
    for (PipeState& q : pipes) {
        if (q.h == h) return q;
        if (q.h == nullptr && p == nullptr) p = &q;
    }
    if (p == nullptr) p = &spare;
    *p = PipeState{h, false, false};
    // A socket passes for a pipe too; it refuses the mode and is written as
    // a file is.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    p->nowait = SetNamedPipeHandleState(h, &mode, nullptr, nullptr) != 0;
    return *p;
}

// Writes as much as the pipe takes, waiting for room only as the calling
// thread may.
void write_pipe(PipeState& p, const char* t, size_t n) {
    DWORD waited_since = 0;
    bool waiting = false;
    while (n > 0) {
        // A pipe in this mode may take a write whole or not at all: smaller
        // pieces are tried before the pipe counts as full.
        DWORD chunk = n > 65536 ? 65536 : static_cast<DWORD>(n), done = 0;
        for (;;) {
            if (!WriteFile(p.h, t, chunk, &done, nullptr)) return;
            if (done > 0 || chunk == 1) break;
            chunk /= 2;
        }
        if (done > 0) {
            p.stalled = false;
            waiting = false;
            t += done;
            n -= done;
            continue;
        }
        if (!output_may_wait() || p.stalled) return;
        if (!waiting) {
            waiting = true;
            waited_since = GetTickCount();
        } else if (GetTickCount() - waited_since >= stalled_output_ms) {
            p.stalled = true;
            return;
        }
        Sleep(5);
    }
}

void write_bytes(HANDLE h, const char* t, size_t n) {
    if (GetFileType(h) == FILE_TYPE_PIPE) {
        PipeState& p = pipe_state(h);
        if (p.nowait) {
            write_pipe(p, t, n);
            return;
        }
    }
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
    static constinit TCriticalSection lock{TCriticalSection::rang_plateforme};
    return lock;
}

namespace {
bool given_back = false;  // under terminal_lock()
}  // namespace

void terminal_mark_given_back() { given_back = true; }
bool terminal_given_back() { return given_back; }

void* terminal_console() { return console_handle.load(); }
void terminal_set_console(void* h) { console_handle.store(h); }

void terminal_emit(void* out, const char* t, size_t n, CodePage cp) {
    HANDLE h = static_cast<HANDLE>(out);
    if (given_back || h == nullptr || h == INVALID_HANDLE_VALUE || n == 0) return;
    if (!is_console(h)) {
        write_bytes(h, t, n);
        return;
    }
    const UINT page = cp == CodePage::Oem850 ? 850 : cp == CodePage::Utf8 ? CP_UTF8 : 1252;
    // Converted in pieces through fixed buffers: a real-time writer must not
    // allocate. 850 and 1252 are single-byte, one character per byte; a piece
    // of UTF-8 ends before a character cut in two, which the next one takes.
    char bytes[256];
    wchar_t wide[256];
    while (n > 0) {
        size_t k = n < sizeof bytes ? n : sizeof bytes;
        if (cp == CodePage::Utf8 && k < n) {
            size_t debut = k;
            while (debut > 0 && (static_cast<unsigned char>(t[debut]) & 0xC0) == 0x80) --debut;
            if (debut > 0) k = debut;
        }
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
