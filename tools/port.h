// A TCP port as the tools take it on their command lines.
#pragma once
#include <string_view>

// A TCP port as typed: a whole number from 1 to 65535 and nothing else.
bool lit_port(std::string_view v, int& port);
