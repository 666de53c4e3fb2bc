/*
 * Keeps one process-wide map from a module name, folded with FoldNarrow so case never matters, to
 * a store provider's init function, under a mutex; registering a name again replaces the earlier
 * entry.
 */
#include "mapi/host/ProviderEntries.h"

#include <map>
#include <mutex>

#include "mapi/host/PropUtil.h"

namespace tsrx::host {

namespace {

struct Entries {
    std::mutex lock;
    std::map<std::string, MSProviderInitFn*> stores;
};

Entries& All()
{
    static Entries entries;
    return entries;
}

std::string Key(const std::string& name)
{
    std::string key = name;
    for (char& c : key)
        c = FoldNarrow(c);
    return key;
}

}  // namespace

void RegisterStoreProvider(const std::string& moduleName, MSProviderInitFn* init)
{
    std::lock_guard<std::mutex> guard(All().lock);
    All().stores[Key(moduleName)] = init;
}

MSProviderInitFn* FindStoreProvider(const std::string& moduleName)
{
    std::lock_guard<std::mutex> guard(All().lock);
    auto it = All().stores.find(Key(moduleName));
    return it == All().stores.end() ? nullptr : it->second;
}

}  // namespace tsrx::host
