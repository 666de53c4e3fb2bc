/*
 * Keeps a process-wide table of registered COM classes, serves their class objects through
 * DllGetClassObject, and answers DllCanUnloadNow. RegisterModuleClass adds a CLSID once,
 * DllGetClassObject creates that entry's factory on first request and returns references to it
 * afterwards, and UnregisterModuleClass removes the entry. One mutex guards the table, and each
 * factory's CreateInstance passes the request to the creator registered with the class.
 */
#include "mapi/entry/ClassObjects.h"

#include <algorithm>
#include <mutex>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/ComBase.h"

namespace tsrx {

namespace {

using host::ComPtr;

// Raised by LockServer(TRUE) and lowered by LockServer(FALSE), never below zero; any nonzero count
// makes DllCanUnloadNow answer S_FALSE.
std::atomic<long> g_serverLocks{0};

// One class object per class: it makes the class's objects.
class CClassFactory final : public host::CUnknown<CClassFactory, IClassFactory> {
public:
    explicit CClassFactory(ClassCreator create) : create_(create) {}
    static bool IsInterface(REFIID iid) { return iid == IID_IClassFactory; }

    HRESULT STDMETHODCALLTYPE CreateInstance(LPUNKNOWN outer, REFIID riid, void** object) override
    {
        if (!object) return TSRX_FAIL(E_POINTER, "no place for the object");
        *object = nullptr;
        if (outer) return TSRX_FAIL(CLASS_E_NOAGGREGATION, "the module's classes do not aggregate");
        // The creator both picks the interface and writes *object; its result is logged on failure
        // and returned unchanged.
        const HRESULT hr = create_(riid, object);
        TSRX_FAILED(hr);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock)
            ++g_serverLocks;
        else if (g_serverLocks > 0)
            --g_serverLocks;
        return S_OK;
    }

private:
    friend class host::CUnknown<CClassFactory, IClassFactory>;
    ~CClassFactory() = default;
    ClassCreator create_;
};

struct ClassEntry {
    ModuleClass moduleClass;
    ComPtr<CClassFactory> factory;  // made on first use
};

// The classes of the module's own layers come here as they are written
// (the add-in and the free/busy provider); others register themselves.
struct ClassTable {
    std::mutex lock;
    std::vector<ClassEntry> entries;
};

ClassTable& Table()
{
    // Never deleted, so calls that arrive during static teardown still find the table.
    static ClassTable* table = new ClassTable;  // used until the process ends
    return *table;
}

}  // namespace

std::vector<ModuleClass> ModuleClasses()
{
    ClassTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    std::vector<ModuleClass> classes;
    for (const ClassEntry& entry : table.entries)
        classes.push_back(entry.moduleClass);
    return classes;
}

bool RegisterModuleClass(const ModuleClass& moduleClass)
{
    ClassTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const ClassEntry& entry : table.entries)
        if (entry.moduleClass.clsid == moduleClass.clsid) return false;
    table.entries.push_back(ClassEntry{moduleClass, {}});
    return true;
}

void UnregisterModuleClass(const CLSID& clsid)
{
    ClassTable& table = Table();
    // Declared before the guard, so it is destroyed after the guard unlocks; the factory's last
    // release therefore runs outside the mutex.
    ComPtr<CClassFactory> released;  // released outside the lock
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = std::find_if(table.entries.begin(), table.entries.end(),
                           [&](const ClassEntry& e) { return e.moduleClass.clsid == clsid; });
    if (it == table.entries.end()) return;
    released = std::move(it->factory);
    table.entries.erase(it);
}

}  // namespace tsrx

extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    using namespace tsrx;
    if (!ppv) return TSRX_FAIL(E_POINTER, "no place for the class object");
    *ppv = nullptr;
    ClassTable& table = Table();
    ComPtr<CClassFactory> factory;
    {
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = std::find_if(table.entries.begin(), table.entries.end(),
                               [&](const ClassEntry& e) { return e.moduleClass.clsid == rclsid; });
        if (it == table.entries.end())
            return TSRX_FAIL(CLASS_E_CLASSNOTAVAILABLE, "the module serves no such class");
        // Created under the lock, so concurrent first requests share one factory.
        if (!it->factory)
            it->factory = ComPtr<CClassFactory>::Attach(new CClassFactory(it->moduleClass.create));
        factory = it->factory;
    }
    // Called on a copied reference outside the lock, so the entry can be unregistered meanwhile
    // without freeing this factory.
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    TSRX_FAILED(hr);
    return hr;
}

extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow()
{
    using namespace tsrx;
    // The class objects the table keeps do not hold the module.
    ClassTable& table = Table();
    long cached = 0;
    {
        std::lock_guard<std::mutex> guard(table.lock);
        for (const ClassEntry& entry : table.entries)
            cached += entry.factory ? 1 : 0;
    }
    // Factories held only by the table are subtracted from the live count; for example, two cached
    // factories with a live count of 2 and no server locks give S_OK.
    return host::g_liveObjects.load() - cached == 0 && g_serverLocks.load() == 0 ? S_OK : S_FALSE;
}
