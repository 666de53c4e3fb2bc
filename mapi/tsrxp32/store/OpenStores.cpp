/*
 * Keeps one process-wide list of open CMsgStore objects, keyed by account and by whether the store
 * is a spooler store, together with the default account name. A single mutex guards every lookup,
 * addition and release, so a store's reference count and its membership in the list change
 * together. Finders add a reference under that lock, and ReleaseOpenStore removes a store whose
 * count reaches zero under the same lock. Because of this, no finder can ever obtain a store that
 * is being destroyed. The Peek functions return raw pointers without adding a reference.
 */
#include "mapi/tsrxp32/store/OpenStores.h"

#include <cstring>
#include <vector>

#include "mapi/Log.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/StoreIds.h"

namespace tsrx {

namespace {

// The list lock guards stores and defaultAccount alike.
struct OpenStores {
    std::mutex lock;
    std::vector<CMsgStore*> stores;
    std::string defaultAccount;
};

OpenStores& List()
{
    static OpenStores* list = new OpenStores();  // outlives static destruction
    return *list;
}

// The caller must hold list.lock. The search returns the first store, in insertion order, whose
// kind and account both match.
CMsgStore* FindLocked(OpenStores& list, const std::string& account, bool spooler)
{
    for (CMsgStore* store : list.stores)
        if (store->Spooler() == spooler && SameAccount(store->Account(), account)) return store;
    return nullptr;
}

}  // namespace

HRESULT FindOpenStore(const std::string& account, bool spooler, CMsgStore** store)
{
    if (!store) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *store = nullptr;
    OpenStores& list = List();
    std::lock_guard<std::mutex> guard(list.lock);
    // The default account is read under the same lock as the search, so a concurrent
    // SetDefaultAccount cannot split the two.
    CMsgStore* found = FindLocked(list, account.empty() ? list.defaultAccount : account, spooler);
    if (!found) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no open store for the account");
    // The reference is added before the lock is dropped, so a concurrent release cannot bring the
    // count to zero in between.
    found->AddRef();
    *store = found;
    return S_OK;
}

HRESULT FindOpenStoreForLogon(const std::string& account, bool spooler, const void* entryId,
                              size_t size, CMsgStore** store)
{
    if (!store) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *store = nullptr;
    OpenStores& list = List();
    std::lock_guard<std::mutex> guard(list.lock);
    CMsgStore* found = nullptr;
    if (!account.empty()) {
        found = FindLocked(list, account, spooler);
    } else if (entryId) {
        const auto* p = static_cast<const uint8_t*>(entryId);
        for (CMsgStore* s : list.stores) {
            if (s->Spooler() != spooler) continue;
            const std::string& own = s->StoreEntryId();
            // size >= 20 makes bytes 4 through 19 readable. For a 20-byte identifier, exactly
            // those 16 bytes are compared with the store's UID.
            bool byUid = size >= 20 && std::memcmp(p + 4, s->Uid().ab, 16) == 0;
            bool whole = size == own.size() && std::memcmp(p, own.data(), size) == 0;
            if (byUid || whole) {
                found = s;
                break;
            }
        }
    }
    if (!found) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no open store for the logon");
    found->AddRef();
    *store = found;
    return S_OK;
}

HRESULT AddOpenStore(CMsgStore* store, CMsgStore** out)
{
    if (!store || !out) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    OpenStores& list = List();
    std::lock_guard<std::mutex> guard(list.lock);
    // When a matching store is already listed, the new store is neither added nor given a
    // reference, and the caller gets the existing one.
    if (CMsgStore* other = FindLocked(list, store->Account(), store->Spooler())) {
        other->AddRef();
        *out = other;
        return S_OK;
    }
    // Caps the list's length so that growth is refused with an error before the vector gets that
    // large.
    if (list.stores.size() >= 0x10000000)
        return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "too many open stores");
    list.stores.push_back(store);
    store->AddRef();
    *out = store;
    return S_OK;
}

ULONG ReleaseOpenStore(CMsgStore* store)
{
    OpenStores& list = List();
    ULONG left = 0;
    {
        std::lock_guard<std::mutex> guard(list.lock);
        // Dropping the count and leaving the list under one lock means no finder can see a store
        // whose count is zero.
        left = store->DropReference();
        if (left == 0)
            for (auto it = list.stores.begin(); it != list.stores.end(); ++it)
                if (*it == store) {
                    list.stores.erase(it);
                    break;
                }
    }
    // Closing the cache is slow; nobody can find the store any more.
    if (left == 0) store->Destroy();
    return left;
}

// Returns no added reference, so the pointer is good only while the store cannot be released, as
// the header's lock rule describes.
CMsgStore* PeekOpenStore(const std::string& account, bool spooler)
{
    OpenStores& list = List();
    std::lock_guard<std::mutex> guard(list.lock);
    return FindLocked(list, account, spooler);
}

std::vector<CMsgStore*> PeekOpenStores(bool spooler)
{
    OpenStores& list = List();
    std::lock_guard<std::mutex> guard(list.lock);
    std::vector<CMsgStore*> out;
    for (CMsgStore* store : list.stores)
        if (store->Spooler() == spooler) out.push_back(store);
    return out;
}

size_t OpenStoreCount()
{
    OpenStores& list = List();
    std::lock_guard<std::mutex> guard(list.lock);
    return list.stores.size();
}

void SetDefaultAccount(const std::string& account)
{
    OpenStores& list = List();
    std::lock_guard<std::mutex> guard(list.lock);
    list.defaultAccount = account;
}

std::string DefaultAccount()
{
    OpenStores& list = List();
    std::lock_guard<std::mutex> guard(list.lock);
    return list.defaultAccount;
}

bool DefaultAccountIdentity(StoreIdentity& identity)
{
    CMsgStore* store = nullptr;
    // The spooler store is tried only when no client store is open for the default account.
    if (!SUCCEEDED(FindOpenStore("", false, &store)) && !SUCCEEDED(FindOpenStore("", true, &store)))
        return false;
    // The identity is copied before the reference from FindOpenStore is released.
    identity = store->Identity();
    store->Release();
    return true;
}

// A function-local static, created on first use and shared by every caller in the process.
std::recursive_mutex& NotificationLock()
{
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace tsrx
