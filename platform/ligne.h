// The operator's line as both systems gather it from their own input, so
// that a line means the same on each: bytes up to a line feed, a carriage
// return before it dropped, what does not fit in the buffer cut off, and a
// last line without its line end still a line.
#pragma once
#include "platform/operator_input.h"

// `next(c, why)` gives the next byte of input, or false with why there is none.
template <class Next>
InputResult gather_line(char* buf, int cap, int* len, Next next) {
    int kept = 0;
    bool got_any = false;
    for (;;) {
        char c = 0;
        InputResult why = InputResult::Line;
        if (!next(c, why)) {
            if (why == InputResult::EndOfInput && got_any) break;
            if (cap > 0) buf[kept] = '\0';
            *len = kept;
            return why;
        }
        got_any = true;
        if (c == '\n') break;
        if (kept < cap - 1) buf[kept++] = c;
    }
    if (kept > 0 && buf[kept - 1] == '\r') --kept;
    if (cap > 0) buf[kept] = '\0';
    *len = kept;
    return InputResult::Line;
}

// Input up to the next line feed, thrown away.
template <class Next>
InputResult skip_to_line_end(Next next) {
    for (;;) {
        char c = 0;
        InputResult why = InputResult::Line;
        if (!next(c, why)) return why;
        if (c == '\n') return InputResult::Line;
    }
}
