// Which character each byte above 0x7F of a text is.
#pragma once
#include <cstdint>

// The code page a text is stored in: the console's own (850), in which the
// banner was written, or Windows' (1252), in which every other text the
// server had from the start is. The advice added to its start-up failures
// and its --help are UTF-8, as a Linux program's own messages are.
enum class CodePage : uint8_t { Oem850, Ansi1252, Utf8 };
