/*
 * Reads settings from environment variables, falling back to the given default when a variable is
 * unset, empty, or not a decimal number within range.
 */
#include "platform/settings.h"

#include <cerrno>
#include <cstdlib>

const char* setting_text(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    return (v && *v) ? v : fallback;
}

unsigned long setting_number(const char* var, unsigned long max, unsigned long fallback) {
    const char* v = std::getenv(var);
    if (!v || !*v) return fallback;
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    // A leading minus is rejected, and so is trailing text: "12x" leaves end on 'x'.
    if (errno || *end || n > max || v[0] == '-') return fallback;
    return n;
}

bool settings_from_file_beside_program() { return false; }
