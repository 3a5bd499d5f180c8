// What both benches print around their figures.
#pragma once
#include <string>

// Cores, CPU model and kernel: the first line of a bench's report, since its
// figures mean little without the machine they came from.
std::string machine();

// A figure with `prec` decimals, or "-" where it was not measured (NaN).
std::string fmt(double v, int prec = 3);
