// The one order in which every thread takes the server's locks (see
// TCriticalSection): a lock is taken only while those it holds rank lower.
//
//   rang_appels  CS_appels  the calls count's line   console/ecran.cpp
//   rang_ecran   CS_ecran   the five windows         console/wind.h
//   rang_fifo    CS_fifo    the clients' table       clients/liste.h
//   rang_tavix   CS_tavix   the request's write      device/tavix.h
//   rang_socket  CS_socket  each packet's send       device/tavix.h
//   then the platform's own (the terminal's), innermost.
//
// The console's nest in that order: the count is shown in a window, and a
// window writes to the terminal. The last three are never held with another
// lock; ranked all the same, so that one taken inside another one day is
// caught rather than left to deadlock.
#pragma once

enum RangVerrou : unsigned {
    rang_appels = 1,
    rang_ecran,
    rang_fifo,
    rang_tavix,
    rang_socket,
};
