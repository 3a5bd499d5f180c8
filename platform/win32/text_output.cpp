#include "platform/text_output.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/win32/terminal.h"

namespace {

// Formats into a fixed buffer, so that a real-time writer never allocates.
// Longer texts are cut. The texts are in Windows-1252; on the console they
// are converted to its characters, to a file or a pipe they go as they are.
void emit_formatted(DWORD which, const char* format, va_list args) {
    char buf[512];
    int len = std::vsnprintf(buf, sizeof buf, format, args);
    if (len < 0) return;
    size_t n = static_cast<size_t>(len) < sizeof buf ? static_cast<size_t>(len) : sizeof buf - 1;
    TCriticalSection::OutputLock g(terminal_lock());
    if (!g.owns()) return;
    terminal_emit(GetStdHandle(which), buf, n, CodePage::Ansi1252);
}

}  // namespace

void out_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit_formatted(STD_OUTPUT_HANDLE, format, args);
    va_end(args);
}

void err_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit_formatted(STD_ERROR_HANDLE, format, args);
    va_end(args);
}

void out_puts(const char* text) { out_printf("%s\n", text); }

void err_perror(const char* prefix, int error) {
    char text[256];
    // Winsock's and the system's error numbers share one message table.
    DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error),
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
    if (n == 0) n = static_cast<DWORD>(std::snprintf(text, sizeof text, "error %d", error));
    text[n < sizeof text ? n : sizeof text - 1] = '\0';
    err_printf("%s: %s\n", prefix, text);
}

namespace {
void emit_utf8(DWORD fd, const char* text) {
    TCriticalSection::OutputLock g(terminal_lock());
    if (!g.owns()) return;
    terminal_emit(GetStdHandle(fd), text, std::strlen(text), CodePage::Utf8);
}
}  // namespace

void out_utf8(const char* text) { emit_utf8(STD_OUTPUT_HANDLE, text); }

void err_utf8(const char* text) { emit_utf8(STD_ERROR_HANDLE, text); }
