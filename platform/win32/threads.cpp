#include "platform/threads.h"

#include <process.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<uint32_t> test_offset{0};
// Handles are kept in an int: Windows guarantees that only their lower 32 bits
// are significant, so that 32- and 64-bit programs can share them.
HANDLE handle_of(int h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

HANDLE start_thread(unsigned(__stdcall* fn)(void*), void* arg) {
    // _beginthreadex rather than CreateThread: the C runtime's per-thread
    // state is set up for a thread that formats text.
    const uintptr_t h = _beginthreadex(nullptr, 0, fn, arg, 0, nullptr);
    return h == 0 ? nullptr : reinterpret_cast<HANDLE>(h);
}

}  // namespace

void SystemLock::lock() { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }
bool SystemLock::try_lock() { return TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)) != 0; }
void SystemLock::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }

struct TThread::State {
    HANDLE thread = nullptr;
    std::atomic<bool> terminate{false};
    uint32_t exit_code = 0;
};

TThread::TThread() : state_(new State) {}

TThread::~TThread() {
    if (state_->thread != nullptr) {
        if (WaitForSingleObject(state_->thread, 0) != WAIT_OBJECT_0) {
            // Going on would pull the object from under a running thread.
            std::fputs("TThread: object destroyed while its thread runs\n", stderr);
            std::abort();
        }
        CloseHandle(state_->thread);
    }
    delete state_;
}

void* TThread::entry(void* self) {
    auto* t = static_cast<TThread*>(self);
    t->state_->exit_code = t->Run();
    return nullptr;
}

bool TThread::Start() {
    if (state_->thread != nullptr) {
        std::fputs("TThread: started twice\n", stderr);
        std::abort();
    }
    // x86-64 has one calling convention, so a plain lambda serves as the
    // thread's __stdcall entry.
    HANDLE h = start_thread(
        [](void* self) -> unsigned {
            TThread::entry(self);
            return 0;
        },
        this);
    if (h == nullptr) return false;
    state_->thread = h;
    return true;
}

void TThread::Terminate() { state_->terminate.store(true); }

bool TThread::ShouldTerminate() const { return state_->terminate.load(); }

bool TThread::WaitForExit(unsigned long timeout_ms) {
    if (state_->thread == nullptr) return true;
    const DWORD ms = timeout_ms == Forever || timeout_ms >= INFINITE ? INFINITE : static_cast<DWORD>(timeout_ms);
    return WaitForSingleObject(state_->thread, ms) == WAIT_OBJECT_0;
}

uint32_t TThread::ExitCode() const {
    // Written by the thread before its end, read once the wait has seen it.
    if (state_->thread == nullptr || WaitForSingleObject(state_->thread, 0) != WAIT_OBJECT_0) return 0;
    return state_->exit_code;
}

struct NativeThread {
    HANDLE thread;
    uint32_t (*entry)(void*);
    void* arg;
};

namespace {
unsigned __stdcall native_entry(void* p) {
    auto* t = static_cast<NativeThread*>(p);
    return t->entry(t->arg);
}
}  // namespace

NativeThread* thread_create(uint32_t (*entry)(void*), void* arg) {
    auto* t = new NativeThread{nullptr, entry, arg};
    t->thread = start_thread(native_entry, t);
    if (t->thread == nullptr) {
        delete t;
        return nullptr;
    }
    return t;
}

void thread_set_time_critical(NativeThread* t) { SetThreadPriority(t->thread, THREAD_PRIORITY_TIME_CRITICAL); }

uint32_t thread_join(NativeThread* t) {
    WaitForSingleObject(t->thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t->thread, &code);
    CloseHandle(t->thread);
    delete t;
    return code;
}

void process_set_high_priority() {
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    // The measurement cycle sleeps 50 ms and reads replies a few milliseconds
    // long: the usual 15.6 ms timer tick would stretch each wait by up to that.
    static bool fine = false;
    if (!fine) fine = timeBeginPeriod(1) == TIMERR_NOERROR;
}

uint32_t tick_count() { return static_cast<uint32_t>(GetTickCount()) + test_offset.load(std::memory_order_relaxed); }

void tick_set_test_offset(uint32_t offset) { test_offset.store(offset, std::memory_order_relaxed); }

void sleep_ms(unsigned ms) { Sleep(ms); }

// A manual-reset event: once set, every wait on it ends at once, for all.
StopEvent::StopEvent()
    : fd_(static_cast<int>(reinterpret_cast<intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr)))) {}

StopEvent::~StopEvent() {
    if (fd_ != 0) CloseHandle(handle_of(fd_));
}

void StopEvent::set() { SetEvent(handle_of(fd_)); }

bool StopEvent::is_set() const { return WaitForSingleObject(handle_of(fd_), 0) == WAIT_OBJECT_0; }

bool StopEvent::wait_for(unsigned ms) const { return WaitForSingleObject(handle_of(fd_), ms) == WAIT_OBJECT_0; }
