// Threads, locks and time.
#pragma once
#include <cstdint>
#include <mutex>

// Picked by the build from the platform's folder.
#include "system_lock.h"

// Checks that a thread takes ranked locks in increasing rank only (see
// TCriticalSection); a lock taken out of order ends the process with both
// ranks named. Only in builds made to check it (debug and sanitizer builds).
void ordre_verrou_entre(unsigned rang);
void ordre_verrou_sort(unsigned rang);
bool ordre_verrou_verifie();

// A process-wide mutual-exclusion object, taken only through a scoped Lock.
//
// A lock's rank places it in the one order all threads take locks in: a
// thread may take a ranked lock only while every ranked lock it holds has a
// lower rank. Two threads each holding what the other waits for then cannot
// arise. Rank 0 leaves a lock out of the order.
class TCriticalSection {
public:
    constexpr TCriticalSection() = default;
    constexpr explicit TCriticalSection(unsigned rang) : rang_(rang) {}
    // The platform's own locks come after all of the system's: nothing is
    // taken while one is held.
    static constexpr unsigned rang_plateforme = 1000;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    class Lock {
    public:
        explicit Lock(TCriticalSection& cs) : cs_(cs) {
            ordre_verrou_entre(cs_.rang_);
            cs_.m_.lock();
        }
        ~Lock() {
            cs_.m_.unlock();
            ordre_verrou_sort(cs_.rang_);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        TCriticalSection& cs_;
    };

    // Taken as Lock does, unless the calling thread must never wait on
    // output (see output_never_waits): then only if it comes within a
    // millisecond. owns() says which.
    class OutputLock {
    public:
        explicit OutputLock(TCriticalSection& cs);
        ~OutputLock() {
            if (!owns_) return;
            cs_.m_.unlock();
            ordre_verrou_sort(cs_.rang_);
        }
        OutputLock(const OutputLock&) = delete;
        OutputLock& operator=(const OutputLock&) = delete;
        bool owns() const { return owns_; }

    private:
        TCriticalSection& cs_;
        bool owns_;
    };

private:
    SystemLock m_;
    unsigned rang_ = 0;
};

// Marks the calling thread as one that must never wait on output: its writes
// to the console and the standard descriptors take what the output takes at
// once, and drop the rest, rather than wait behind a stalled terminal or pipe.
void output_never_waits();
bool output_may_wait();

// A thread object: the thread runs the subclass's Run once Start is called.
class TThread {
public:
    TThread();
    // Refused while the thread runs: the owner must await its end first.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the thread at normal priority; false when none can be made, as
    // thread_create says it. Started twice is a fault of the caller's: the
    // process ends, as for an object destroyed while its thread runs.
    [[nodiscard]] bool Start();
    // Only raises the request flag; neither stops nor wakes the thread.
    void Terminate();
    bool ShouldTerminate() const;
    static constexpr unsigned long Forever = ~0ul;
    // Waits up to timeout_ms (or Forever) for the end of the thread; true once it has ended
    // (or was never started). The exit code is Run's result.
    bool WaitForExit(unsigned long timeout_ms);
    uint32_t ExitCode() const;

protected:
    virtual uint32_t Run() = 0;

private:
    struct State;
    State* state_;
    static void* entry(void* self);
};

// A bare thread for a plain entry function, with the stop signals kept for
// the main thread (a worker interrupted by one would see its calls fail). nullptr when no thread can be created.
struct NativeThread;
NativeThread* thread_create(uint32_t (*entry)(void*), void* arg);
// The nearest to a time-critical thread: real-time scheduling when allowed.
void thread_set_time_critical(NativeThread* t);
// Waits for the thread's end and releases it; gives its exit code.
uint32_t thread_join(NativeThread* t);
// The nearest to a high priority class: a lower nice value, when allowed.
void process_set_high_priority();

// Milliseconds since the machine started, wrapping at 32 bits.
uint32_t tick_count();
// Test hook: added to every later tick count, so that a test can bring the
// 32-bit wrap within reach.
void tick_set_test_offset(uint32_t offset);
void sleep_ms(unsigned ms);

// Set once at shutdown; every wait given it returns as soon as it is set.
class StopEvent {
public:
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;
    void set();
    bool is_set() const;
    // Waits ms milliseconds or until set; true if set.
    bool wait_for(unsigned ms) const;
    // The system's waitable object, for waits that also watch a device: a
    // descriptor readable once set on Linux, the event's handle on Windows.
    int fd() const { return fd_; }

private:
    int fd_;
};
