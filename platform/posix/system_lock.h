// The lock inside TCriticalSection. The standard mutex here: the thread
// sanitizer knows it, and it is ready before any code runs (constinit).
#pragma once
#include <mutex>

using SystemLock = std::mutex;
