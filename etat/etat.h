// The run state that main sets and the worker threads read.
//
// The objects the threads share live in the folder that guards each: the
// client table and its lock in clients/, the console handle, its lock and the
// windows in console/, the serial port handle and its locks in device/. All of
// them are constant-initialised (constinit) and have nothing to do on
// destruction, so they exist before any code runs and outlive every thread,
// whatever order the linker puts their files in.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/threads.h"

// 1 once main has begun the shutdown; never set back.
extern std::atomic<int32_t> finir;
// Set with finir, so that the measurement thread's waits end at once.
extern StopEvent arret;
// Verbose mode: a trace line per send and the reception echo every cycle.
extern int32_t bavard;
// Milliseconds between the request write and the reply read.
extern uint16_t dtsleep;
// "<identification> sur <host>", complete before any worker thread starts.
extern char acceuil[100];
