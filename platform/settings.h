// Values read from the environment, so that tests and unusual set-ups need no
// rebuild. Which variables exist and what they default to is the caller's.
#pragma once

// The variable's text, or `fallback` when it is unset or empty.
const char* setting_text(const char* var, const char* fallback);
// The variable as a whole decimal number in [0, max], or `fallback`: a typo
// must not silently become port 0 or a random offset.
unsigned long setting_number(const char* var, unsigned long max, unsigned long fallback);
// Whether a value the environment lacks comes from a file beside the
// program (a double-clicked program has no environment of its own to set),
// rather than from the environment alone.
bool settings_from_file_beside_program();
