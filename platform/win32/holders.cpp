#include "platform/holders.h"

// Windows names the holder of neither without rights an operator's account
// lacks: the messages then say "another program".
bool serial_device_holder(const char*, Holder&) { return false; }
bool tcp_port_holder(unsigned short, Holder&) { return false; }
