/*
 * Reads a typed TCP port, all of the text or nothing.
 */
#include "port.h"

#include <charconv>

bool lit_port(std::string_view v, int& port) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // "80x" leaves p short of the end.
    if (v.empty() || ec != std::errc{} || p != v.data() + v.size() || n == 0 || n > 65535) return false;
    port = static_cast<int>(n);
    return true;
}
