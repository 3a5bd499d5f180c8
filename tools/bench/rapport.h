// What both benches make of their samples and print around their figures.
#pragma once
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

// A sample's count, median, 99th percentile (nearest rank) and maximum; NaN
// for an empty sample.
struct Stats {
    size_t n = 0;
    double median = NAN, p99 = NAN, max = NAN;
};
Stats stats(std::vector<double> v);

// Cores, CPU model and kernel: the first line of a bench's report, since its
// figures mean little without the machine they came from.
std::string machine();

// A figure with `prec` decimals, or "-" where it was not measured (NaN).
std::string fmt(double v, int prec = 3);
