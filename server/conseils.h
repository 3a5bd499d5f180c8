// What the operator reads after a start-up failure's own text: what happened,
// and which setting to change. In French, as the console is, and in UTF-8.
#pragma once
#include <string>

#include "device/tavix.h"

// Each device tried and why it gave no interface, then the settings that
// name the devices.
std::string conseil_sans_tavix(const Recherche& r);
// The port could not be bound (erreur from the network layer): who holds it
// where that can be seen, and the setting that picks another.
std::string conseil_port_tcp(unsigned short port, int erreur);
// The console device could not be opened.
std::string conseil_console(const char* console);
// The network layer did not start, or no socket could be made.
std::string conseil_reseau(int erreur);
