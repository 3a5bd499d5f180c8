#include "platform/operator_input.h"

#include <process.h>
// Windows' COORD is not the console interface's (see console.cpp).
#define COORD WIN32_COORD
#include <windows.h>
#undef COORD

#include <atomic>
#include <cstring>

#include "platform/console.h"
#include "platform/ligne.h"
#include "platform/win32/terminal.h"

namespace {

// Windows has no signals for the operator: Ctrl-C, Ctrl-Break and the closing
// of the console window come to a handler that the system runs in a thread
// of its own.
std::atomic<bool> serving{false};
std::atomic<bool> stop_flag{false};
// Set by a stop, waited on with the input: a manual-reset event.
HANDLE stop_event = nullptr;

// Standard input is read by a thread of its own into this buffer: a read of
// the console cannot be waited on together with the stop event, and a
// closing console must not find main stuck in one. The main thread takes
// the bytes; input_ready is set while any wait.
CRITICAL_SECTION in_lock;
HANDLE input_ready = nullptr;
char inbuf[4096];
size_t in_start = 0, in_end = 0;
std::atomic<bool> at_end{false};
bool reader_started = false;

// A closing console, a logoff or a shutdown: the operator is gone.
std::atomic<bool> closing{false};

// Appends what was read, waiting while the buffer is full (the main thread
// takes it line by line).
void deliver(const char* t, size_t n) {
    while (n > 0) {
        EnterCriticalSection(&in_lock);
        if (in_start == in_end) in_start = in_end = 0;
        if (in_start > 0 && in_end == sizeof inbuf) {
            std::memmove(inbuf, inbuf + in_start, in_end - in_start);
            in_end -= in_start;
            in_start = 0;
        }
        size_t room = sizeof inbuf - in_end;
        size_t k = n < room ? n : room;
        std::memcpy(inbuf + in_end, t, k);
        in_end += k;
        SetEvent(input_ready);
        LeaveCriticalSection(&in_lock);
        t += k;
        n -= k;
        if (n > 0) Sleep(10);
    }
}

void end_of_input() {
    at_end = true;
    EnterCriticalSection(&in_lock);
    SetEvent(input_ready);
    LeaveCriticalSection(&in_lock);
}

unsigned __stdcall reader(void*) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
        end_of_input();
        return 0;
    }
    DWORD mode;
    const bool console = GetConsoleMode(in, &mode) != 0;
    for (;;) {
        if (console) {
            // Typed text comes as wide characters; the server compares and
            // shows texts in Windows-1252.
            wchar_t wide[512];
            DWORD got = 0;
            if (!ReadConsoleW(in, wide, 512, &got, nullptr)) {
                // Ctrl-C during a read aborts it; the console is still there.
                if (GetLastError() == ERROR_OPERATION_ABORTED) {
                    Sleep(10);
                    continue;
                }
                break;
            }
            if (got == 0) {
                Sleep(10);
                continue;
            }
            char bytes[512];
            int n = WideCharToMultiByte(1252, 0, wide, static_cast<int>(got), bytes, sizeof bytes, "?", nullptr);
            if (n > 0) deliver(bytes, static_cast<size_t>(n));
        } else {
            char bytes[512];
            DWORD got = 0;
            if (!ReadFile(in, bytes, sizeof bytes, &got, nullptr) || got == 0) break;
            deliver(bytes, got);
        }
    }
    end_of_input();
    return 0;
}

void start_reader() {
    if (reader_started) return;
    if (stop_event == nullptr) signals_install();
    reader_started = true;
    const uintptr_t t = _beginthreadex(nullptr, 0, reader, nullptr, 0, nullptr);
    if (t == 0)
        end_of_input();
    else
        CloseHandle(reinterpret_cast<HANDLE>(t));
}

BOOL WINAPI on_console_event(DWORD event) {
    const bool gone = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!serving.load()) {
        // Before start-up is over the process ends at once, in the console's
        // own colours; the system lets go of the serial line.
        console_restore();
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    if (gone) {
        // Nobody is left to press Enter for "c'est fini".
        closing = true;
        end_of_input();
    }
    stop_flag = true;
    SetEvent(stop_event);
    if (gone) {
        // The process ends as soon as this returns: waiting here gives main
        // the time to close the clients and let go of the line. Windows allows
        // a closing console about 5 s; main's exit ends this thread sooner.
        Sleep(INFINITE);
    }
    return TRUE;
}

// Waits for input or a stop. False with *why set when there is none to take.
bool fill(InputResult* why) {
    for (;;) {
        if (stop_flag) {
            *why = InputResult::Stop;
            return false;
        }
        EnterCriticalSection(&in_lock);
        const bool have = in_start < in_end;
        if (!have) ResetEvent(input_ready);
        LeaveCriticalSection(&in_lock);
        if (have) return true;
        if (at_end) {
            *why = InputResult::EndOfInput;
            return false;
        }
        HANDLE both[2] = {input_ready, stop_event};
        WaitForMultipleObjects(2, both, FALSE, INFINITE);
    }
}

char take() {
    EnterCriticalSection(&in_lock);
    const char c = inbuf[in_start++];
    LeaveCriticalSection(&in_lock);
    return c;
}

}  // namespace

void signals_install() {
    if (stop_event != nullptr) return;
    InitializeCriticalSection(&in_lock);
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    input_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // A fault ends the process without a dialog box waiting for a click:
    // the clients and the next start of the server are not held up.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void signals_serving() { serving.store(true); }

void stop_rearm() {
    stop_flag = false;
    if (stop_event) ResetEvent(stop_event);
}

bool input_at_end() { return at_end || closing; }

namespace {
// The next byte the operator typed, or false with why there is none.
bool next_byte(char& c, InputResult& why) {
    if (!fill(&why)) return false;
    c = take();
    return true;
}
}  // namespace

InputResult read_operator_line(char* buf, int cap, int* len) {
    start_reader();
    return gather_line(buf, cap, len, next_byte);
}

InputResult wait_for_enter() {
    start_reader();
    return skip_to_line_end(next_byte);
}

void wait_for_stop() {
    while (!stop_flag) WaitForSingleObject(stop_event, INFINITE);
}
