/*
 * Summarises a list of samples into its median, 99th percentile and maximum, describes the machine
 * from /proc/cpuinfo and uname, and formats numbers, with NaN printed as a dash.
 */
#include "rapport.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

Stats stats(std::vector<double> v) {
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    // Nearest rank: with 10 samples, 0.99 gives ceil(9.9) = 10, so index 9, the largest.
    auto rang = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * v.size())) - 1)]; };
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.p99 = rang(0.99);
    s.max = v.back();
    return s;
}

std::string machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string modele = "?";
    for (std::string l; std::getline(cpuinfo, l);)
        if (l.rfind("model name", 0) == 0) {
            // Skips the colon and the space after it.
            modele = l.substr(l.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    return std::to_string(std::thread::hardware_concurrency()) + " cores, " + modele + ", " + u.sysname + " " +
           u.release;
}

std::string fmt(double v, int prec) {
    if (std::isnan(v)) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", prec, v);
    return b;
}
