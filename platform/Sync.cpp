/*
 * Builds Windows-style locks and events from standard mutexes and condition variables. Each CMutex
 * and CRecursiveMutex keeps its own flag or owner id under a private mutex. All CEvents share one
 * lock and one condition, so WaitForAnyEvent can test several events at once and each Set wakes
 * every waiter to recheck.
 */
#include "platform/Sync.h"

#include <chrono>

#include "platform/Thread.h"

namespace tsrx::platform {

namespace {

// Events are few and rarely contended, so one lock and one condition serve
// them all; that makes waiting for any of several events simple and exact.
std::mutex& EventLock()
{
    static std::mutex lock;
    return lock;
}

std::condition_variable& EventChanged()
{
    static std::condition_variable changed;
    return changed;
}

}  // namespace

namespace {

// Waits on cv until ready() holds or the time-out passes.
template <class Ready>
bool WaitUntilReady(std::unique_lock<std::mutex>& hold, std::condition_variable& cv,
                    uint32_t milliseconds, Ready ready)
{
    // The predicate forms absorb spurious wakeups. At the time-out, wait_for returns the
    // predicate's final value, so a release right at the deadline still counts.
    if (milliseconds == INFINITE) {
        cv.wait(hold, ready);
        return true;
    }
    return cv.wait_for(hold, std::chrono::milliseconds(milliseconds), ready);
}

}  // namespace

bool CMutex::LockFor(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> hold(lock_);
    // A time-out of 0, as TryLock uses, checks the flag once without sleeping.
    if (!WaitUntilReady(hold, released_, milliseconds, [&] { return !held_; })) return false;
    held_ = true;
    return true;
}

void CMutex::Unlock()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        held_ = false;
    }
    released_.notify_one();
}

bool CRecursiveMutex::LockFor(uint32_t milliseconds)
{
    const uint32_t self = GetCurrentThreadId();
    std::unique_lock<std::mutex> hold(lock_);
    // The owner skips waiting and only goes one level deeper; other threads wait for owner 0, the
    // mark of a free lock.
    if (owner_.load() != self &&
        !WaitUntilReady(hold, released_, milliseconds, [&] { return owner_.load() == 0; }))
        return false;
    owner_.store(self);
    depth_.fetch_add(1);
    return true;
}

void CRecursiveMutex::Unlock()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // fetch_sub returns the old depth, so only the outermost Unlock, at old depth 1, frees the
        // lock and wakes a waiter.
        if (depth_.fetch_sub(1) != 1) return;
        owner_.store(0);
    }
    released_.notify_one();
}

bool CRecursiveMutex::HeldByCurrentThread() const { return owner_.load() == GetCurrentThreadId(); }

void CEvent::Set()
{
    {
        std::lock_guard<std::mutex> hold(EventLock());
        set_ = true;
    }
    // notify_all because waiters on every event share this condition.
    EventChanged().notify_all();
}

void CEvent::Reset()
{
    std::lock_guard<std::mutex> hold(EventLock());
    set_ = false;
}

bool CEvent::IsSet() const
{
    std::lock_guard<std::mutex> hold(EventLock());
    return set_;
}

uint32_t CEvent::Wait(uint32_t milliseconds) { return WaitForAnyEvent({this}, milliseconds); }

uint32_t WaitForAnyEvent(std::initializer_list<CEvent*> events, uint32_t milliseconds)
{
    std::unique_lock<std::mutex> hold(EventLock());
    // The first set event in list order wins. With a and b both set, it returns WAIT_OBJECT_0 and
    // b stays set even if it is auto-reset.
    auto takeSignalled = [&]() -> uint32_t {
        uint32_t index = 0;
        for (CEvent* event : events) {
            if (event->set_) {
                if (!event->manual_) event->set_ = false;
                return WAIT_OBJECT_0 + index;
            }
            ++index;
        }
        return WAIT_TIMEOUT;
    };
    // The deadline is fixed once, so wakeups meant for other events do not stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        uint32_t result = takeSignalled();
        if (result != WAIT_TIMEOUT) return result;
        if (milliseconds == INFINITE)
            EventChanged().wait(hold);
        else if (EventChanged().wait_until(hold, deadline) == std::cv_status::timeout)
            return takeSignalled();  // a Set may have raced with the time-out
    }
}

}  // namespace tsrx::platform
