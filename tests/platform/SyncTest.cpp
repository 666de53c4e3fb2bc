/*
 * Checks the event, recursive mutex, critical section and named mutex wrappers, using short sleeps
 * and extra threads or a forked process to create the contention each case needs. Events are built
 * from a manual-reset flag followed by an initial state, as the first two tests show.
 * WaitForAnyEvent returns WAIT_OBJECT_0 plus the index of the event it took. The named-mutex tests
 * run under an IsolatedHome and cover exclusion across processes and threads, sharing between
 * objects of the same name, and refused names.
 */
#include "platform/Sync.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/NamedMutex.h"
#include "platform/Thread.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::platform;

namespace {

TEST(Event, AutoResetWakesOneWaitAndClears)
{
    // Auto-reset and initially set: the first zero-timeout wait takes the signal and clears it, so
    // the second one times out.
    CEvent event(false, true);
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
    EXPECT_FALSE(event.IsSet());
}

TEST(Event, ManualResetStaysSetUntilReset)
{
    CEvent event(true, false);
    EXPECT_EQ(event.Wait(10), WAIT_TIMEOUT);
    event.Set();
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    event.Reset();
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, WaitForAnyReportsTheFirstSignalledAndConsumesOnlyIt)
{
    CEvent stop(true, false), work(false, false), other(false, false);
    work.Set();
    other.Set();
    // Both work and other are set, but only the lower index, work, is reported and reset; other
    // stays set for the next call. stop is manual-reset and unset, so it is never chosen.
    EXPECT_EQ(WaitForAnyEvent({&stop, &work, &other}, 0), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(other.IsSet());
    EXPECT_EQ(WaitForAnyEvent({&stop, &work, &other}, 0), WAIT_OBJECT_0 + 2);
    // With both auto-reset events consumed nothing is set, so the timeout of 20 expires.
    EXPECT_EQ(WaitForAnyEvent({&stop, &work, &other}, 20), WAIT_TIMEOUT);
}

TEST(Event, SetFromAnotherThreadEndsAnInfiniteWait)
{
    CEvent a(false, false), b(false, false);
    std::thread setter([&] {
        Sleep(20);
        b.Set();
    });
    // The INFINITE wait can only end because the setter thread sets b.
    EXPECT_EQ(WaitForAnyEvent({&a, &b}, INFINITE), WAIT_OBJECT_0 + 1);
    setter.join();
}

TEST(Event, AutoResetReleasesExactlyOneOfTwoWaiters)
{
    CEvent event(false, false);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        // The count is 1 whether Set comes before or after both threads start waiting, because an
        // auto-reset event satisfies a single wait either way; the other thread times out at 300.
        if (event.Wait(300) == WAIT_OBJECT_0) ++woken;
    };
    std::thread one(waiter), two(waiter);
    // Gives both threads time to begin waiting before the event is set.
    Sleep(30);
    event.Set();
    one.join();
    two.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(RecursiveMutex, TracksOwnerAndDepthAndTimesOut)
{
    CRecursiveMutex mutex;
    // Owner is 0 while nobody holds the mutex; two Locks on one thread give Depth 2.
    EXPECT_EQ(mutex.Owner(), 0u);
    mutex.Lock();
    mutex.Lock();
    EXPECT_EQ(mutex.Depth(), 2u);
    EXPECT_EQ(mutex.Owner(), GetCurrentThreadId());
    EXPECT_TRUE(mutex.HeldByCurrentThread());
    std::thread other([&] {
        // Another thread's LockFor fails after its timeout of 20 while this thread holds the
        // mutex, and it does not count as holder.
        EXPECT_FALSE(mutex.LockFor(20));
        EXPECT_FALSE(mutex.HeldByCurrentThread());
    });
    other.join();
    mutex.Unlock();
    mutex.Unlock();
    // Ownership clears only after as many Unlocks as Locks, after which another thread can acquire
    // it.
    EXPECT_EQ(mutex.Owner(), 0u);
    std::thread again([&] {
        ASSERT_TRUE(mutex.LockFor(20));
        mutex.Unlock();
    });
    again.join();
}

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads)
{
    CCriticalSection section;
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 5000; ++i) {
            // Both guards take the same section on one thread, which must not deadlock; an
            // increment lost between the two threads would leave counter below 10000.
            CSyncGuard<CCriticalSection> outer(section);
            CSyncGuard<CCriticalSection> inner(section);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 10000);
}

TEST(NamedMutex, ExcludesAnotherProcess)
{
    test::IsolatedHome home;
    const std::string trace = home.File("trace");
    // Each holder writes "in" and "out" around a pause; with exclusion the
    // trace alternates strictly.
    auto hold = [&](const char* who) {
        CNamedMutex mutex("tsrxp_test");
        for (int i = 0; i < 5; ++i) {
            // A failed Lock makes hold return false in either process, which fails the exit-status
            // or EXPECT check.
            if (FAILED(mutex.Lock())) return false;
            std::ofstream(trace, std::ios::app) << who << " in\n";
            Sleep(5);
            std::ofstream(trace, std::ios::app) << who << " out\n";
            mutex.Unlock();
        }
        return true;
    };
    // The child runs hold and leaves with _exit, which skips destructors and exit handlers, so
    // only the parent finishes the test.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(hold("child") ? 0 : 1);
    EXPECT_TRUE(hold("parent"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(trace);
    std::string who, what, previous;
    int lines = 0;
    while (in >> who >> what) {
        // Each "in" records the holder, and each following "out" must come from that same holder;
        // an entry by the other process in between would break the match.
        if (what == "in")
            previous = who;
        else
            EXPECT_EQ(who, previous) << "two holders at once";
        ++lines;
    }
    // Two processes times five rounds times two lines gives 20.
    EXPECT_EQ(lines, 20);
}

TEST(NamedMutex, IsReentrantForItsOwnerAndSharedByName)
{
    test::IsolatedHome home;
    CNamedMutex first("tsrxp_sdb"), second("tsrxp_sdb");
    ASSERT_EQ(first.Lock(), S_OK);
    ASSERT_EQ(second.Lock(), S_OK);  // same thread: re-entrant
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        CNamedMutex third("tsrxp_sdb");
        if (SUCCEEDED(third.Lock())) {
            acquired = true;
            third.Unlock();
        }
    });
    // third waits in Lock because the name is still held by this thread.
    Sleep(30);
    EXPECT_FALSE(acquired.load());
    second.Unlock();
    Sleep(10);
    // Releasing one of the two holders is not enough; the lock stays held until first also
    // unlocks.
    EXPECT_FALSE(acquired.load());
    first.Unlock();
    // join returns only once third has acquired and released, so acquired must be true by then.
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST(NamedMutex, RejectsNamesThatWouldLeaveItsFolder)
{
    test::IsolatedHome home;
    for (const char* name : {"../escape", "a/b", "", ".."}) {
        CNamedMutex mutex(name);
        // Names are checked in Lock, not in the constructor, and each of these returns
        // E_INVALIDARG.
        EXPECT_EQ(mutex.Lock(), E_INVALIDARG) << name;
    }
}

}  // namespace
