// A serial line: a tty device opened for our use alone, with synchronous reads
// and writes that never wait without a bound.
#pragma once
#include <cstdint>

class StopEvent;

constexpr int INVALID_PORT = -1;

// The line's speed and character framing. Setting them leaves the device's
// other settings (hardware flow control among them) as they were.
struct SerialSettings {
    uint32_t BaudRate;
    uint8_t ByteSize;
    uint8_t Parity;    // 0 none, 1 odd, 2 even
    uint8_t StopBits;  // 1 or 2
};

// Line errors reported by port_status.
constexpr uint32_t LINE_ERROR_FRAME = 0x0008;
constexpr uint32_t LINE_ERROR_OVERRUN = 0x0002;
constexpr uint32_t LINE_ERROR_PARITY = 0x0004;
constexpr uint32_t LINE_ERROR_BREAK = 0x0010;

// The device behind the n-th serial port (1 or 2) when no setting names
// another: the machine's first two serial ports, by the system's own names.
const char* port_default_device(int n);

// Opens a tty device for reading and writing, refused while another program
// holds it, and refused for the operator's own terminal. INVALID_PORT on failure.
int port_open(const char* path);
void port_close(int h);

// Why port_open failed, from port_last_error() just after it, as an operator
// can act on it.
enum class PortOpenFailure : uint8_t {
    Missing,   // no such file
    NoDevice,  // the name is there, no line behind it (a port the board lacks)
    Busy,      // another program holds it
    Denied,    // this user may not open it
    NotALine,  // not a serial line, or the operator's own terminal
    Other,
};
PortOpenFailure port_open_failure(int error);
// Lets go of the open line's exclusive use without closing it, for a process
// about to end abruptly; safe in a signal handler.
void port_release_for_exit();
bool port_get_settings(int h, SerialSettings& s);
// Applies the four fields with the line in raw binary mode.
bool port_set_settings(int h, const SerialSettings& s);
// Writes n bytes; *written gets how many went out. Waits at most a second for
// room, so a device that stops reading cannot hold the writer for ever.
bool port_write(int h, const void* buf, uint32_t n, uint32_t* written);
// Line errors since the previous query (0 where the driver cannot tell, as on
// a pseudo-terminal) and the number of bytes waiting.
bool port_status(int h, uint32_t* errors, uint32_t* waiting);
// Reads at most n of the bytes already waiting; never waits.
bool port_read(int h, void* buf, uint32_t n, uint32_t* got);
// Reads until n bytes have come, bound_ms has passed, or stop is set; false at
// once when the line has hung up.
bool port_read_bounded(int h, void* buf, uint32_t n, uint32_t* got, unsigned bound_ms, const StopEvent* stop);
// Waits at most `chars` character times of the line, as last set up, for input
// to come; *waiting gets how many bytes are then waiting (at once if some
// already are). False when the line is gone.
bool port_wait_input(int h, uint32_t chars, uint32_t* waiting, const StopEvent* stop);
// Throws away whatever the input queue holds; *discarded gets the count. With
// quiet_ms, goes on until nothing has come for that long (or stop is set), so
// that the tail of something still crossing the line goes too; a device that
// never stops sending gets eight times that long. False when the line is gone.
bool port_discard_input(int h, unsigned quiet_ms, uint32_t* discarded, const StopEvent* stop);
// Error number of the calling thread's last failed port operation.
int port_last_error();
// Whether that error means the line itself is gone (the device unplugged, a
// pseudo-terminal's other side closed): nothing more will pass through that
// descriptor, though the same device may be opened again once it is back.
bool port_line_gone(int error);

// Test hook: the next status query reports these line errors, as a driver does
// after a framing or overrun error, which a pseudo-terminal cannot produce.
void port_test_inject_line_errors(uint32_t errors);
// Test hook: no process of ours is left to let go of the line after an end
// that runs no handler, so that a test sees what the handlers do alone.
void port_test_without_guard();
