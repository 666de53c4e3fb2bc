/*
 * Keeps at most one foreground session and one spooler session per process. Each is handed out as
 * a shared pointer but stored only as a weak pointer, so a session ends when its last store
 * releases it. Which slot a caller gets depends on the logon kind, the executable's name, and the
 * thread recorded by SetSubmitThread. A mutex serialises lookup and creation, so concurrent
 * callers share one session.
 */
#include "mapi/tsrxp32/store/StoreSessions.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "mapi/host/ComBase.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/Watch.h"
#include "platform/System.h"

namespace tsrx {

namespace {

struct Sessions {
    std::mutex lock;
    std::weak_ptr<CImapXP> foreground, spooler;
    // This is atomic because the transport's thread writes it without taking the mutex while store
    // threads read it.
    std::atomic<std::thread::id> submitThread{};
};

Sessions& All()
{
    static Sessions* sessions = new Sessions();  // outlives static destruction
    return *sessions;
}

bool InSpoolerProcess()
{
    // The result is computed once per process. It compares the last 12 characters of the
    // executable path, case-folded, so an upper-case spooler path matches too. A path shorter than
    // 12 characters is never the spooler.
    static const bool spooler = [] {
        std::string path = platform::ExecutablePath();
        if (path.size() < 12) return false;
        std::string tail = path.substr(path.size() - 12);
        for (char& c : tail)
            c = host::FoldNarrow(c);
        return tail == "mapisp32.exe";
    }();
    return spooler;
}

}  // namespace

bool UsesSpoolerSession(bool spoolerLogon)
{
    // Any one of the three conditions is enough: a spooler logon, running inside the spooler
    // process, or the thread the transport last submitted from.
    return spoolerLogon || InSpoolerProcess() ||
           All().submitThread.load() == std::this_thread::get_id();
}

void SetSubmitThread() { All().submitThread = std::this_thread::get_id(); }

std::shared_ptr<CImapXP> AcquireStoreSession(bool spooler, IProfSect* stateSection)
{
    Sessions& all = All();
    std::lock_guard<std::mutex> guard(all.lock);
    std::weak_ptr<CImapXP>& slot = UsesSpoolerSession(spooler) ? all.spooler : all.foreground;
    // A live session in the slot is shared. An expired one is replaced below.
    if (auto session = slot.lock()) return session;
    // The session reads and writes its state through the section: it holds
    // the section as long as it lives.
    host::ComPtr<IProfSect> section(stateSection, true);
    // The deleter captures section by value, so the section's reference lasts until the session
    // object is deleted. The last constructor argument is 1 for a spooler session and 0 otherwise.
    std::shared_ptr<CImapXP> session(new CImapXP(host::MemoryRoutines{}, StoreResponseHandler,
                                                 UsesSpoolerSession(spooler) ? 1 : 0),
                                     [section](CImapXP* s) { delete s; });
    session->SetStoreSession(true);
    if (stateSection) session->SetStateSection(stateSection);
    // The slot keeps only a weak reference; the caller's shared pointer is what keeps the session
    // alive.
    slot = session;
    return session;
}

}  // namespace tsrx
