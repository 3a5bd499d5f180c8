// Plain output to standard output and standard error, of texts stored in
// Windows-1252. It lands at the console cursor in the attribute last set, is
// never held back in a buffer (a message must be on screen before the wait for
// Enter that follows it), and on the console it is shown the way the console
// shows a Windows-1252 text. It never waits: what the output does not take at
// once is dropped.
#pragma once

void out_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text and a line end, on standard output.
void out_puts(const char* text);
// "prefix: <text of error>" and a line end, on standard error.
void err_perror(const char* prefix, int error);
// A text in UTF-8, as it is (its own line ends), on standard output or error.
void out_utf8(const char* text);
void err_utf8(const char* text);
