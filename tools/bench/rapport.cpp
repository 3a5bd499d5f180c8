#include "rapport.h"

#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

std::string machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string modele = "?";
    for (std::string l; std::getline(cpuinfo, l);)
        if (l.rfind("model name", 0) == 0) {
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
