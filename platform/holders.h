// Which program of this machine holds what the server was refused (its serial
// device, its TCP port), where the system lets us see it: a message that
// names it tells the operator which program to stop.
#pragma once

struct Holder {
    int pid;
    char name[64];  // as the system names the program, cut to fit
};

// The program that holds the device at path open and locked, else one that
// has it open; false when none can be seen (another user's, on a system
// that does not show them).
bool serial_device_holder(const char* path, Holder& h);
// The program that listens on the TCP port; false when none can be seen.
bool tcp_port_holder(unsigned short port, Holder& h);
