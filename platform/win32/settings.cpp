#include "platform/settings.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// A teacher starts the server by a double-click, with no command prompt to
// set variables in: what the environment does not give comes from
// lanquet5.ini, in the folder of the program. One NAME=VALUE a line, blanks
// around name and value ignored; lines starting with '#' or ';', blank lines
// and lines without '=' are ignored.
using Entries = std::vector<std::pair<std::string, std::string>>;

std::string trimmed(const std::string& s) {
    const char* blanks = " \t\r\n\f\v";
    const size_t a = s.find_first_not_of(blanks);
    if (a == std::string::npos) return std::string();
    const size_t b = s.find_last_not_of(blanks);
    return s.substr(a, b - a + 1);
}

// Wide characters: the folder may have letters outside the ANSI code page
// (a user's name in C:\Users).
std::wstring ini_path() {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    if (n == 0 || n >= MAX_PATH * 2) return std::wstring();
    std::wstring p(path, n);
    const size_t slash = p.find_last_of(L"\\/");
    p.erase(slash == std::wstring::npos ? 0 : slash + 1);
    return p + L"lanquet5.ini";
}

Entries parse(const std::string& text) {
    Entries entries;
    size_t at = 0;
    // Notepad may save it with a UTF-8 byte order mark.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = trimmed(line.substr(0, eq));
        if (name.empty()) continue;
        entries.emplace_back(std::move(name), trimmed(line.substr(eq + 1)));
    }
    return entries;
}

Entries read_ini() {
    const std::wstring path = ini_path();
    if (path.empty()) return {};
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buf[4096];
    DWORD got = 0;
    // A settings file is a few lines: anything past 64 KiB is not one.
    while (text.size() < 65536 && ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
    CloseHandle(f);
    return parse(text);
}

// Read once, and never changed after: the texts handed out stay valid.
const Entries& ini() {
    static const Entries entries = read_ini();
    return entries;
}

// The environment's value, else the file's; nullptr when neither has one.
const char* lookup(const char* var) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
    // Names compare as Windows compares variable names: in any case. The last
    // line that sets a name wins, as a later assignment would.
    const char* found = nullptr;
    for (const auto& [name, value] : ini())
        if (_stricmp(name.c_str(), var) == 0) found = value.c_str();
    return found && *found ? found : nullptr;
}

}  // namespace

const char* setting_text(const char* var, const char* fallback) {
    const char* v = lookup(var);
    return v ? v : fallback;
}

unsigned long setting_number(const char* var, unsigned long max, unsigned long fallback) {
    const char* v = lookup(var);
    if (!v) return fallback;
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (errno || *end || n > max || v[0] == '-' || v[0] == '+' || v[0] == ' ') return fallback;
    return n;
}

bool settings_from_file_beside_program() { return true; }
