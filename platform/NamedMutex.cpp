#include "platform/NamedMutex.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "core/ErrorText.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Sync.h"

namespace tsrx::platform {

namespace {

// Every CNamedMutex of one name in this process shares one holder, so that
// threads queue on a process lock and only the outermost owner takes the file
// lock (flock would not exclude two threads sharing a descriptor).
struct Holder {
    CRecursiveMutex threads;
    CFileLock file;
    int users = 0;
};

std::mutex g_holdersLock;
std::map<std::string, Holder>& Holders()
{
    static std::map<std::string, Holder> holders;
    return holders;
}

bool ValidName(const std::string& name)
{
    if (name.empty() || name.size() > 200) return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return name != "." && name != "..";
}

}  // namespace

struct CNamedMutex::State {
    Holder* holder = nullptr;
};

CNamedMutex::CNamedMutex(std::string name)
    : name_(std::move(name)), state_(std::make_unique<State>())
{
    std::lock_guard<std::mutex> hold(g_holdersLock);
    Holder& holder = Holders()[name_];
    ++holder.users;
    state_->holder = &holder;
}

CNamedMutex::~CNamedMutex()
{
    std::lock_guard<std::mutex> hold(g_holdersLock);
    if (--state_->holder->users == 0) Holders().erase(name_);
}

HRESULT CNamedMutex::Lock()
{
    if (!ValidName(name_)) return Fail(E_INVALIDARG, "invalid mutex name \"" + name_ + "\"");
    Holder& holder = *state_->holder;
    holder.threads.Lock();
    if (holder.threads.Depth() == 1) {
        std::string folder = TempFolder() + "/tsrxp-" + std::to_string(::getuid());
        HRESULT hr = EnsureDirectory(folder, 0700);
        if (SUCCEEDED(hr)) hr = holder.file.Lock(folder + "/" + name_ + ".lock");
        if (FAILED(hr)) {
            holder.threads.Unlock();
            return hr;
        }
    }
    return S_OK;
}

void CNamedMutex::Unlock()
{
    Holder& holder = *state_->holder;
    if (holder.threads.Depth() == 1) holder.file.Unlock();
    holder.threads.Unlock();
}

}  // namespace tsrx::platform
