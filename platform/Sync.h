#pragma once
// Kernel-object stand-ins: critical sections, mutexes, events. Lock holders
// are scoped (CSyncGuard); nothing is locked or unlocked by hand above here.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>

namespace tsrx::platform {

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;

// Re-entrant for its owner thread, like a Windows critical section.
class CCriticalSection {
public:
    void Lock() { mutex_.lock(); }
    bool TryLock() { return mutex_.try_lock(); }
    void Unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Not re-entrant; a second Lock from the owner deadlocks as std::mutex does.
class CMutex {
public:
    void Lock() { LockFor(INFINITE); }
    bool TryLock() { return LockFor(0); }
    bool LockFor(uint32_t milliseconds);
    void Unlock();

private:
    // A flag under a plain mutex and condition: timed mutexes are not
    // understood by every thread checker.
    std::mutex lock_;
    std::condition_variable released_;
    bool held_ = false;
};

// Re-entrant, with a time-out, and able to tell who holds it how deep.
class CRecursiveMutex {
public:
    void Lock() { LockFor(INFINITE); }
    bool TryLock() { return LockFor(0); }
    bool LockFor(uint32_t milliseconds);
    void Unlock();
    // Thread id of the holder, 0 when free.
    uint32_t Owner() const { return owner_.load(); }
    uint32_t Depth() const { return depth_.load(); }
    bool HeldByCurrentThread() const;

private:
    std::mutex lock_;
    std::condition_variable released_;
    std::atomic<uint32_t> owner_{0};
    std::atomic<uint32_t> depth_{0};
};

template <class Lockable> class CSyncGuard {
public:
    explicit CSyncGuard(Lockable& lock) : lock_(lock) { lock_.Lock(); }
    ~CSyncGuard() { lock_.Unlock(); }
    CSyncGuard(const CSyncGuard&) = delete;
    CSyncGuard& operator=(const CSyncGuard&) = delete;

private:
    Lockable& lock_;
};

// An auto-reset event wakes one waiter and clears itself; a manual-reset
// event stays signalled until Reset.
class CEvent {
public:
    CEvent(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // WAIT_OBJECT_0 or WAIT_TIMEOUT.
    uint32_t Wait(uint32_t milliseconds);

private:
    friend uint32_t WaitForAnyEvent(std::initializer_list<CEvent*>, uint32_t);
    bool manual_;
    bool set_;
};

// WAIT_OBJECT_0 + index of the first signalled event, or WAIT_TIMEOUT. Only
// the event reported is consumed when it is auto-reset.
uint32_t WaitForAnyEvent(std::initializer_list<CEvent*> events, uint32_t milliseconds);

}  // namespace tsrx::platform
