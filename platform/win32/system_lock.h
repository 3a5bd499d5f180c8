// The lock inside TCriticalSection. MinGW's standard mutex cannot be built at
// compile time, and locks defined at namespace scope must be ready before any
// code runs (constinit): a slim reader/writer lock is, all zero when free.
#pragma once

class SystemLock {
public:
    constexpr SystemLock() = default;
    SystemLock(const SystemLock&) = delete;
    SystemLock& operator=(const SystemLock&) = delete;
    void lock();
    bool try_lock();
    void unlock();

private:
    void* srw_ = nullptr;  // an SRWLOCK
};
