#include "platform/serial_line.h"

#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/threads.h"

// Not in every SDK's headers.
#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L
#endif

namespace {

thread_local DWORD last_error = 0;

bool fail(DWORD e) {
    last_error = e;
    return false;
}
bool fail() { return fail(GetLastError()); }

// Handles are kept in an int: Windows guarantees that only their lower 32 bits
// are significant, so that 32- and 64-bit programs can share them.
HANDLE handle_of(int h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

std::atomic<uint32_t> injected_errors{0};

// How long one character takes on the line as last set up, start and stop bits
// included: 1145.8 us at 9600 baud, 8 data bits, no parity, 2 stop bits.
double byte_ms = 1.1458333;

// The open line's state; only one port is open at a time, and only one
// thread uses it at a time.
struct Line {
    HANDLE h = INVALID_HANDLE_VALUE;
    // The read timeouts last set, so that an unchanged one costs no call.
    COMMTIMEOUTS timeouts{};
    bool timeouts_known = false;
    // A byte read while waiting for input to come: the driver has no wait
    // that ends on a byte's arrival without taking it (WaitCommEvent waits
    // without bound on a handle opened for synchronous use). It is the
    // first byte of the next read, and counts among the bytes waiting.
    char held = 0;
    bool holding = false;
} line;

Line& line_of(HANDLE h) {
    static Line other;
    if (line.h == h) return line;
    // A handle this code did not open: used with no state of its own.
    other = Line{};
    other.h = h;
    return other;
}

// Read timeouts: (interval, constant). MAXDWORD and 0 returns at once with
// what is there; 0 and a constant waits for the whole count or that long.
bool set_read_timeouts(Line& l, DWORD interval, DWORD constant) {
    COMMTIMEOUTS t = l.timeouts;
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = constant;
    // A device that stops reading holds a write for a second at most.
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 1000;
    if (l.timeouts_known && std::memcmp(&t, &l.timeouts, sizeof t) == 0) return true;
    if (!SetCommTimeouts(l.h, &t)) return fail();
    l.timeouts = t;
    l.timeouts_known = true;
    return true;
}

// Reads up to n bytes, giving up after wait_ms (0: only what is there).
bool read_some(Line& l, char* p, uint32_t n, DWORD wait_ms, uint32_t* got) {
    *got = 0;
    if (n == 0) return true;
    if (l.holding) {
        p[0] = l.held;
        l.holding = false;
        *got = 1;
        if (n == 1) return true;
        ++p;
        --n;
        wait_ms = 0;
    }
    if (!(wait_ms == 0 ? set_read_timeouts(l, MAXDWORD, 0) : set_read_timeouts(l, 0, wait_ms))) return false;
    DWORD r = 0;
    if (!ReadFile(l.h, p, n, &r, nullptr)) return fail();
    *got += r;
    return true;
}

// The bytes the driver holds, and the line errors since the last query.
bool queue_state(Line& l, DWORD* errors, DWORD* waiting) {
    COMSTAT st{};
    DWORD e = 0;
    if (!ClearCommError(l.h, &e, &st)) return fail();
    if (errors) *errors = e;
    *waiting = st.cbInQue + (l.holding ? 1 : 0);
    return true;
}

// Whether the line is still there after a read that ran out of time. A
// read of a line that is gone may well report no error and no byte, and
// return at once (Wine's serial line on a pseudo-terminal whose other side
// closed does), where the status query fails.
bool still_there(Line& l) {
    DWORD waiting;
    return queue_state(l, nullptr, &waiting);
}

// Milliseconds on a fine clock: GetTickCount moves in steps of a timer tick,
// 15.6 ms, longer than the two-character waits of the measurement cycle.
DWORD now_ms() {
    static const LONGLONG per_s = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<DWORD>(c.QuadPart / per_s * 1000 + c.QuadPart % per_s * 1000 / per_s);
}

// Waits up to ms for a byte to come, keeping it for the next read; stop ends
// the wait. Slices of at most 50 ms let stop be seen while the driver waits.
// *came says whether one came.
bool await_byte(Line& l, double ms, const StopEvent* stop, bool* came) {
    *came = l.holding;
    if (l.holding) return true;
    const DWORD start = now_ms();
    const DWORD total = static_cast<DWORD>(ms + 0.999);
    for (;;) {
        if (stop && stop->is_set()) return true;
        const DWORD spent = now_ms() - start;
        if (spent >= total && total > 0) return true;
        DWORD slice = total - (spent < total ? spent : total);
        if (slice > 50) slice = 50;
        if (slice == 0) slice = 1;
        if (!set_read_timeouts(l, 0, slice)) return false;
        DWORD r = 0;
        if (!ReadFile(l.h, &l.held, 1, &r, nullptr)) return fail();
        if (r == 1) {
            l.holding = true;
            *came = true;
            return true;
        }
        if (!still_there(l)) return false;
        if (total == 0) return true;
    }
}

// "COM1" to "COM256", in any case.
bool is_com_name(const char* path) {
    if (_strnicmp(path, "COM", 3) != 0) return false;
    const char* d = path + 3;
    if (!std::isdigit(static_cast<unsigned char>(d[0])) || d[0] == '0') return false;
    int n = 0;
    for (; *d; ++d) {
        if (!std::isdigit(static_cast<unsigned char>(*d))) return false;
        n = n * 10 + (*d - '0');
        if (n > 256) return false;
    }
    return n >= 1;
}

}  // namespace

const char* port_default_device(int n) { return n == 1 ? "COM1" : "COM2"; }

int port_open(const char* path) {
    // COM1 to COM9 also have plain names, COM10 and above only the device
    // namespace's: \\.\COMn names them all.
    char name[MAX_PATH];
    if (is_com_name(path))
        std::snprintf(name, sizeof name, "\\\\.\\COM%s", path + 3);
    else
        std::snprintf(name, sizeof name, "%s", path);
    // Share mode 0: for our use alone while it is open, and Windows lets go of
    // it when the process ends, however it ends.
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        return INVALID_PORT;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        // A file or another device that is no serial line.
        fail();
        CloseHandle(h);
        return INVALID_PORT;
    }
    line = Line{};
    line.h = h;
    // A line starts empty: an adapter can still hold what the device sent to
    // an earlier holder.
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    DWORD e;
    ClearCommError(h, &e, nullptr);
    set_read_timeouts(line, MAXDWORD, 0);
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

PortOpenFailure port_open_failure(int error) {
    switch (static_cast<DWORD>(error)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME: return PortOpenFailure::Missing;
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_UNIT: return PortOpenFailure::NoDevice;
        // A port is opened with no sharing: another program's open one is
        // refused as access denied.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY: return PortOpenFailure::Busy;
        // GetCommState on a file or a device that is no serial line.
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_HANDLE: return PortOpenFailure::NotALine;
        default: return PortOpenFailure::Other;
    }
}

void port_close(int h) {
    if (h == INVALID_PORT) return;
    HANDLE p = handle_of(h);
    if (line.h == p) line = Line{};
    CloseHandle(p);
}

// Windows frees a handle's exclusive use with the process, however it ends.
void port_release_for_exit() {}

// What ReadFile, WriteFile and ClearCommError give once a USB serial adapter
// is pulled out: usbser.sys fails the pending and later requests with
// ERROR_ACCESS_DENIED, ERROR_BAD_COMMAND or ERROR_OPERATION_ABORTED, other
// drivers with ERROR_DEVICE_NOT_CONNECTED, ERROR_GEN_FAILURE,
// ERROR_DEVICE_REMOVED or ERROR_NO_SUCH_DEVICE, and a handle to a device
// whose name is gone gives ERROR_FILE_NOT_FOUND. Under Wine, a line whose
// pseudo-terminal's other side closed gives ERROR_BROKEN_PIPE or
// ERROR_GEN_FAILURE. None of them passes on this handle: the same COM name
// is opened anew once the device is back.
bool port_line_gone(int error) {
    switch (static_cast<DWORD>(error)) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_OPERATION_ABORTED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_REMOVED:
        case ERROR_NO_SUCH_DEVICE:
        case ERROR_NOT_READY:
        case ERROR_BROKEN_PIPE:
        case ERROR_INVALID_HANDLE:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST: return true;
        default: return false;
    }
}

bool port_get_settings(int h, SerialSettings& s) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_of(h), &dcb)) {
        std::memset(&s, 0, sizeof s);
        return fail();
    }
    s.BaudRate = dcb.BaudRate;
    s.ByteSize = dcb.ByteSize;
    s.Parity = dcb.Parity == ODDPARITY ? 1 : dcb.Parity == EVENPARITY ? 2 : 0;
    s.StopBits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
    return true;
}

bool port_set_settings(int h, const SerialSettings& s) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_of(h), &dcb)) return fail();
    dcb.BaudRate = s.BaudRate ? s.BaudRate : 9600;
    dcb.ByteSize = s.ByteSize >= 5 && s.ByteSize <= 8 ? s.ByteSize : 8;
    dcb.Parity = s.Parity == 1 ? ODDPARITY : s.Parity == 2 ? EVENPARITY : NOPARITY;
    dcb.fParity = s.Parity != 0;
    dcb.StopBits = s.StopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    // Raw binary, as the Linux build sets its line: every byte of the
    // device's is data, NUL, 0x11 and 0x13 among them, so no XON/XOFF, no
    // NUL stripping, no replacement of bytes with a parity error, and no
    // line error that would stop every later read until it is cleared.
    // Hardware flow control stays as the device had it.
    dcb.fBinary = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(handle_of(h), &dcb)) return fail();
    const double bits = 1 + dcb.ByteSize + (s.Parity ? 1 : 0) + (s.StopBits == 2 ? 2 : 1);
    byte_ms = bits * 1000.0 / dcb.BaudRate;
    return true;
}

bool port_write(int h, const void* buf, uint32_t n, uint32_t* written) {
    Line& l = line_of(handle_of(h));
    *written = 0;
    // The write timeout (a second) is part of every timeout set here.
    if (!l.timeouts_known && !set_read_timeouts(l, MAXDWORD, 0)) return false;
    DWORD done = 0;
    const BOOL ok = WriteFile(l.h, buf, n, &done, nullptr);
    *written = done;
    if (!ok) return fail();
    if (done < n) return fail(ERROR_TIMEOUT);
    return true;
}

bool port_status(int h, uint32_t* errors, uint32_t* waiting) {
    Line& l = line_of(handle_of(h));
    DWORD e = 0, w = 0;
    if (!queue_state(l, &e, &w)) {
        *errors = 0;
        *waiting = 0;
        return false;
    }
    // The driver's CE_ flags have the values of our LINE_ERROR_ ones; a full
    // input buffer is an overrun as much as the UART's own.
    uint32_t mine = e & (LINE_ERROR_FRAME | LINE_ERROR_OVERRUN | LINE_ERROR_PARITY | LINE_ERROR_BREAK);
    if (e & CE_RXOVER) mine |= LINE_ERROR_OVERRUN;
    *errors = mine | injected_errors.exchange(0);
    *waiting = w;
    return true;
}

bool port_read(int h, void* buf, uint32_t n, uint32_t* got) {
    return read_some(line_of(handle_of(h)), static_cast<char*>(buf), n, 0, got);
}

bool port_read_bounded(int h, void* buf, uint32_t n, uint32_t* got, unsigned bound_ms, const StopEvent* stop) {
    Line& l = line_of(handle_of(h));
    char* p = static_cast<char*>(buf);
    *got = 0;
    const DWORD start = now_ms();
    while (*got < n) {
        if (stop && stop->is_set()) return true;
        const DWORD spent = now_ms() - start;
        if (spent >= bound_ms) return true;
        // The driver waits for the whole count or the slice's end, whichever
        // comes first; slices let the stop event be seen.
        DWORD slice = bound_ms - spent;
        if (slice > 50) slice = 50;
        uint32_t k = 0;
        if (!read_some(l, p + *got, n - *got, slice, &k)) return false;
        *got += k;
        if (*got < n && !still_there(l)) return false;
    }
    return true;
}

bool port_wait_input(int h, uint32_t chars, uint32_t* waiting, const StopEvent* stop) {
    Line& l = line_of(handle_of(h));
    *waiting = 0;
    DWORD w = 0;
    if (!queue_state(l, nullptr, &w)) return false;
    if (w == 0 && chars > 0) {
        bool came = false;
        if (!await_byte(l, chars * byte_ms, stop, &came)) return false;
        if (!queue_state(l, nullptr, &w)) return false;
    }
    *waiting = w;
    return true;
}

bool port_discard_input(int h, unsigned quiet_ms, uint32_t* discarded, const StopEvent* stop) {
    Line& l = line_of(handle_of(h));
    *discarded = 0;
    // A device that never stops sending still gives the line back.
    const DWORD start = now_ms();
    const DWORD limit = 8 * quiet_ms;
    for (;;) {
        DWORD w = 0;
        if (!queue_state(l, nullptr, &w)) return false;
        if (w > 0) {
            if (!PurgeComm(l.h, PURGE_RXCLEAR)) return fail();
            l.holding = false;
            *discarded += w;
        }
        if (quiet_ms == 0) return true;
        const DWORD spent = now_ms() - start;
        if (spent >= limit) return true;
        const DWORD quiet = quiet_ms < limit - spent ? quiet_ms : limit - spent;
        bool came = false;
        if (!await_byte(l, quiet, stop, &came)) return false;
        if (!came) return true;
    }
}

int port_last_error() { return static_cast<int>(last_error); }

void port_test_inject_line_errors(uint32_t errors) { injected_errors.store(errors); }

// Windows lets go of a handle's exclusive use when its process ends, however.
void port_test_without_guard() {}
