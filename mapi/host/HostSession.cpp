/*
 * Keeps the state one logged-on profile shares between its providers' support objects, and routes
 * entry identifiers to providers. Status rows are merged per provider section in statusRows_ under
 * lock_, then pushed to the dynamic status_ table outside the lock. A provider first registers its
 * UIDs against a section (RegisterProviderUID) and then its logon (SetLogon); OpenEntry needs both
 * to find a logon for an identifier. Wrapped store identifiers are built and parsed here and, when
 * the openStore hook is set, opened through it.
 */
#include "mapi/host/HostSession.h"

#include <cstring>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Support.h"
#include "mapi/host/TableData.h"

namespace tsrx::host {

namespace {

// The published identifier of wrapped store entry identifiers.
constexpr MAPIUID kWrappedStoreUid = {{0x38, 0xA1, 0xBB, 0x10, 0x05, 0xE5, 0x10, 0x1A, 0xA1, 0xBB,
                                       0x08, 0x00, 0x2B, 0x2A, 0x56, 0xC2}};
constexpr const char* kProviderFile = "tsrxpa64.dll";

// MAPIUIDs become 16-byte strings so they can key the maps; std::string keeps embedded zero bytes,
// so no UID is cut short.
std::string Key(const MAPIUID& uid)
{
    return std::string(reinterpret_cast<const char*>(uid.ab), 16);
}

}  // namespace

// For an inner identifier X the result is 4 zero flag bytes and the 16 UID bytes, then version and
// flag (offset 22), the 12-character file name and its terminator (35 bytes), one pad byte to
// reach 36, then X.
std::string WrapStoreEntryId(const std::string& inner)
{
    std::string out(4, '\0');
    out.append(reinterpret_cast<const char*>(kWrappedStoreUid.ab), 16);
    out.push_back('\0');  // version
    out.push_back('\0');  // flag
    out.append(kProviderFile);
    out.push_back('\0');
    while (out.size() % 4)
        out.push_back('\0');
    return out + inner;
}

bool UnwrapStoreEntryId(const void* data, size_t size, std::string& inner, std::string* module)
{
    const char* p = static_cast<const char*>(data);
    // 22 bytes cover the flags, the UID, the version and the flag; anything shorter, or with
    // another UID at offset 4, is not a wrapped identifier.
    if (!p || size < 22 || std::memcmp(p + 4, kWrappedStoreUid.ab, 16) != 0) return false;
    // The file name must end with a zero inside the buffer, or there is no way to find where the
    // inner identifier starts.
    const void* end = std::memchr(p + 22, 0, size - 22);
    if (!end) return false;
    size_t at = static_cast<size_t>(static_cast<const char*>(end) - p) + 1;
    // Rounds up to a multiple of four, matching the padding WrapStoreEntryId adds: a terminator at
    // offset 34 gives 35, which rounds to 36.
    at = (at + 3) & ~size_t(3);
    if (at > size) return false;
    inner.assign(p + at, size - at);
    if (module) module->assign(p + 22, static_cast<const char*>(end) - (p + 22));
    return true;
}

std::shared_ptr<CHostSession> CHostSession::Create(std::shared_ptr<CProfile> profile)
{
    return std::shared_ptr<CHostSession>(new CHostSession(std::move(profile)));
}

CHostSession::CHostSession(std::shared_ptr<CProfile> profile) : profile_(std::move(profile))
{
    SizedSPropTagArray<15> columns{15,
                                   {PR_INSTANCE_KEY, PR_PROVIDER_UID, PR_RESOURCE_TYPE,
                                    PR_DISPLAY_NAME, PR_PROVIDER_DISPLAY, PR_PROVIDER_DLL_NAME,
                                    PR_RESOURCE_METHODS, PR_RESOURCE_FLAGS, PR_STATUS_CODE,
                                    PR_STATUS_STRING, PR_IDENTITY_DISPLAY, PR_IDENTITY_ENTRYID,
                                    PR_IDENTITY_SEARCH_KEY, PR_MDB_PROVIDER, PR_AB_PROVIDER_ID}};
    // If CreateTable fails, status_ stays empty, and ModifyStatusRow and GetStatusTable then
    // report MAPI_E_NOT_ENOUGH_MEMORY.
    CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, columns.get(), status_.Out());
}

HRESULT CHostSession::CreateSupport(const MAPIUID& section, ULONG resourceType, LPMAPISUP* support)
{
    return NewSupport(shared_from_this(), section, resourceType, support);
}

HRESULT CHostSession::ModifyStatusRow(const MAPIUID& section, ULONG resourceType, ULONG count,
                                      const SPropValue* values, ULONG flags)
{
    if (count && !values) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    if (!status_) return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "no status table");
    MapiPtr<SPropValue> row;
    ULONG columns = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        CPropBag& bag = statusRows_[Key(section)];
        // Without STATUSROW_UPDATE the call replaces the row: earlier columns are dropped before
        // the new values are applied.
        if (!(flags & STATUSROW_UPDATE)) bag.Clear();
        for (ULONG i = 0; i < count; ++i) {
            // Null values say "no value" for this column.
            if (PROP_TYPE(values[i].ulPropTag) == PT_NULL)
                bag.Erase(values[i].ulPropTag);
            else if (PROP_TYPE(values[i].ulPropTag) != PT_ERROR)
                bag.Put(values[i]);
        }
        // These are written after the caller's values, so a caller cannot override them. The
        // instance key is the section, so a later call for the same section replaces that row
        // instead of adding one.
        SPropValue fixed[3] = {
            {PR_INSTANCE_KEY, 0, {}}, {PR_PROVIDER_UID, 0, {}}, {PR_RESOURCE_TYPE, 0, {}}};
        fixed[0].Value.bin = fixed[1].Value.bin = SBinary{16, const_cast<BYTE*>(section.ab)};
        fixed[2].Value.ul = resourceType;
        for (const SPropValue& f : fixed)
            bag.Put(f);
        std::vector<SPropValue> merged;
        for (const SPropValue* v : bag.All())
            merged.push_back(*v);
        LPSPropValue copy = nullptr;
        // The merged values are copied into one buffer because the bag may change once the lock is
        // released; row owns that copy and frees it when the method returns.
        HRESULT hr =
            ScDupPropset(static_cast<int>(merged.size()), merged.data(), MAPIAllocateBuffer, &copy);
        if (TSRX_FAILED(hr)) return hr;
        row.reset(copy);
        columns = static_cast<ULONG>(merged.size());
    }
    // The table notifies its views outside the session's lock.
    SRow r{0, columns, row.get()};
    return status_->HrModifyRow(&r);
}

HRESULT CHostSession::GetStatusTable(LPMAPITABLE* table)
{
    if (!status_) return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "no status table");
    return status_->HrGetView(nullptr, nullptr, 0, table);
}

void CHostSession::RegisterProviderUID(const MAPIUID& uid, const MAPIUID& section)
{
    std::lock_guard<std::mutex> guard(lock_);
    providerSections_[Key(uid)] = Key(section);
}

void CHostSession::SetLogon(const MAPIUID& section, IUnknown* logon)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (logon)
        logons_[Key(section)] = ComPtr<IUnknown>(logon, true);
    else
        logons_.erase(Key(section));
}

HRESULT CHostSession::OpenEntry(ULONG cb, LPENTRYID id, LPCIID iid, ULONG flags, ULONG* type,
                                LPUNKNOWN* out)
{
    if (!out || !type || (cb && !id))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *out = nullptr;
    std::string inner;
    // A wrapped store identifier goes to the openStore hook in its whole wrapped form; without the
    // hook, the inner identifier is tried on its own below.
    if (UnwrapStoreEntryId(id, cb, inner) && hooks_.openStore) {
        LPMDB store = nullptr;
        HRESULT hr = hooks_.openStore(cb, id, &store);
        if (TSRX_FAILED(hr)) return hr;
        *type = MAPI_STORE;
        *out = store;
        return S_OK;
    }
    // Recurses on the provider's own identifier. If unwrapping succeeded but left inner empty, the
    // original identifier goes on to the UID lookup.
    if (!inner.empty())
        return OpenEntry(static_cast<ULONG>(inner.size()),
                         reinterpret_cast<LPENTRYID>(inner.data()), iid, flags, type, out);
    // An ENTRYID starts with four flag bytes, so 20 bytes are needed before bytes 4 to 19 can hold
    // the provider UID read below.
    if (cb < 20) return TSRX_FAIL(MAPI_E_UNKNOWN_ENTRYID, "entry identifier too short");
    ComPtr<IUnknown> logon;
    {
        // The lock covers only the two lookups; the copy in logon keeps the logon usable while the
        // provider's OpenEntry runs without the lock.
        std::lock_guard<std::mutex> guard(lock_);
        auto provider =
            providerSections_.find(std::string(reinterpret_cast<const char*>(id->ab), 16));
        if (provider != providerSections_.end()) {
            auto it = logons_.find(provider->second);
            if (it != logons_.end()) logon = it->second;
        }
    }
    if (!logon)
        return TSRX_FAIL(MAPI_E_UNKNOWN_ENTRYID,
                         "no logged-on provider knows this entry identifier");
    ComPtr<IMSLogon> store;
    // A store logon is tried first, then an address book logon; a logon that answers neither
    // interface fails with MAPI_E_UNKNOWN_ENTRYID.
    if (SUCCEEDED(logon->QueryInterface(IID_IMSLogon, reinterpret_cast<void**>(store.Out()))))
        return store->OpenEntry(cb, id, iid, flags, type, out);
    ComPtr<IABLogon> book;
    if (SUCCEEDED(logon->QueryInterface(IID_IABLogon, reinterpret_cast<void**>(book.Out()))))
        return book->OpenEntry(cb, id, iid, flags, type, out);
    return TSRX_FAIL(MAPI_E_UNKNOWN_ENTRYID, "the provider's logon opens no entries");
}

std::vector<ComPtr<IMessage>> CHostSession::Reports() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy taken under the lock, so callers can iterate it while DeliverReport adds
    // more.
    return reports_;
}

HRESULT CHostSession::DeliverReport(IMessage* report)
{
    // With a deliverReport hook, the report is handed over and not kept here.
    if (hooks_.deliverReport) return hooks_.deliverReport(report);
    std::lock_guard<std::mutex> guard(lock_);
    reports_.emplace_back(report, true);
    return S_OK;
}

}  // namespace tsrx::host
