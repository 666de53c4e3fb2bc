/*
 * Logs a profile on to its message store providers and answers the session calls that open stores
 * and entries. Logon lists store sections from each message service's PR_STORE_PROVIDERS, loads
 * each provider module once (Provider) and logs each section on (LogonStore), keeping the results
 * in stores_. Each store's logon is also handed to the CHostSession, whose OpenEntry routing this
 * class forwards to. The openStore hook set in the constructor lets that routing open wrapped
 * store identifiers through OpenMsgStore. Logoff, which the destructor also runs, undoes the
 * logons.
 */
#include "mapi/host/MapiSession.h"

#include <cstring>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/Malloc.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/ProviderEntries.h"
#include "mapi/host/TableData.h"
#include "platform/Guid.h"

namespace tsrx::host {

namespace {

// Resource flag bits that mark a store section as not the default store.
constexpr ULONG STATUS_NO_DEFAULT_STORE = 0x40;
constexpr ULONG STATUS_TEMP_SECTION = 0x80;

MapiPtr<SPropValue> SectionValue(CProfile& profile, const MAPIUID& uid, ULONG tag)
{
    ComPtr<IProfSect> section;
    // A section that cannot be opened, or lacks the property, yields null; the helpers below turn
    // that into an empty string or 0.
    if (!SUCCEEDED(profile.OpenSection(uid, false, section.Out()))) return nullptr;
    LPSPropValue value = nullptr;
    // Anything but S_OK, warnings included, counts as missing. The value is freed in case one was
    // allocated; MAPIFreeBuffer ignores null.
    if (HrGetOneProp(section.Get(), tag, &value) != S_OK) {
        MAPIFreeBuffer(value);
        return nullptr;
    }
    return MapiPtr<SPropValue>(value);
}
std::string SectionText(CProfile& profile, const MAPIUID& uid, ULONG tag)
{
    auto value = SectionValue(profile, uid, tag);
    return value && value->Value.lpszA ? value->Value.lpszA : "";
}
std::string SectionBinary(CProfile& profile, const MAPIUID& uid, ULONG tag)
{
    auto value = SectionValue(profile, uid, tag);
    if (!value) return {};
    return std::string(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
}
ULONG SectionLong(CProfile& profile, const MAPIUID& uid, ULONG tag)
{
    auto value = SectionValue(profile, uid, tag);
    // A missing PR_RESOURCE_FLAGS reads as 0, so such a section counts as a default store.
    return value ? value->Value.ul : 0;
}
bool SameUid(const MAPIUID& a, const MAPIUID& b) { return std::memcmp(a.ab, b.ab, 16) == 0; }

}  // namespace

CMapiSession::CMapiSession(std::shared_ptr<CHostSession> host, ULONG_PTR uiParam)
    : host_(std::move(host)), uiParam_(uiParam)
{
    // The hook captures this, so the destructor clears it before the session goes away.
    host_->Hooks().openStore = [this](ULONG cb, LPENTRYID id, LPMDB* store) {
        return OpenMsgStore(uiParam_, cb, id, nullptr, 0, store);
    };
}

CMapiSession::~CMapiSession()
{
    Logoff();
    host_->Hooks().openStore = nullptr;
}

HRESULT CMapiSession::Logon(std::shared_ptr<CProfile> profile, ULONG_PTR uiParam,
                            std::unique_ptr<CMapiSession>& session)
{
    if (!profile) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no profile");
    std::unique_ptr<CMapiSession> made(
        new CMapiSession(CHostSession::Create(std::move(profile)), uiParam));
    std::vector<MAPIUID> sections;
    HRESULT hr = made->StoreSections(sections);
    if (TSRX_FAILED(hr)) return hr;
    CProfile& p = made->host_->Profile();
    for (const MAPIUID& section : sections) {
        ULONG flags = SectionLong(p, section, PR_RESOURCE_FLAGS);
        std::string entry = SectionBinary(p, section, PR_STORE_ENTRYID);
        // Sections flagged as not default, or as temporary, are skipped only when they already
        // have a store entry identifier; the rest log on now.
        if ((flags & (STATUS_NO_DEFAULT_STORE | STATUS_TEMP_SECTION)) && !entry.empty()) continue;
        StoreLogon* logon = nullptr;
        if (TSRX_FAILED(hr = made->LogonStore(section, entry, logon))) {
            // On failure the half-built session is still handed back so the caller can read its
            // error text; stores already logged on are released by Logoff when it is destroyed.
            session = std::move(made);  // the caller reads the text, then drops it
            return hr;
        }
    }
    session = std::move(made);
    return S_OK;
}

HRESULT CMapiSession::StoreSections(std::vector<MAPIUID>& sections)
{
    CProfile& profile = host_->Profile();
    for (const MAPIUID& service : profile.Sections()) {
        std::string providers = SectionBinary(profile, service, PR_STORE_PROVIDERS);
        // Each provider UID takes 16 bytes, and a trailing remainder shorter than 16 is ignored:
        // 40 bytes give two UIDs.
        for (size_t at = 0; at + 16 <= providers.size(); at += 16) {
            MAPIUID uid{};
            std::memcpy(uid.ab, providers.data() + at, 16);
            // One listed provider without a section fails the whole listing, so every caller of
            // StoreSections fails too.
            if (!profile.HasSection(uid))
                return TSRX_FAIL(MAPI_E_NOT_FOUND, "a message service names a missing provider");
            sections.push_back(uid);
        }
    }
    return S_OK;
}

HRESULT CMapiSession::Provider(const std::string& module, ComPtr<IMSProvider>& provider)
{
    // Providers are cached by module name, so the init entry runs once per module and all stores
    // of that module share one IMSProvider.
    auto it = providers_.find(module);
    if (it != providers_.end()) {
        provider = it->second;
        return S_OK;
    }
    MSProviderInitFn* init = FindStoreProvider(module);
    if (!init) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no store provider module " + module);
    ComPtr<IMalloc> malloc = ComPtr<IMalloc>::Attach(MAPIGetDefaultMalloc());
    ULONG version = 0;
    HRESULT hr = init(nullptr, malloc.Get(), MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                      0, kSubsystemSpiVersion, &version, provider.Out());
    if (TSRX_FAILED(hr)) return hr;
    // A provider that reports a higher SPI version than the subsystem offers is refused and not
    // cached.
    if (version > kSubsystemSpiVersion)
        return TSRX_FAIL(MAPI_E_VERSION, "the store provider needs a newer subsystem");
    providers_[module] = provider;
    return S_OK;
}

CMapiSession::StoreLogon* CMapiSession::Logged(const MAPIUID& section)
{
    for (auto& logon : stores_)
        if (SameUid(logon->section, section)) return logon.get();
    return nullptr;
}

HRESULT CMapiSession::LogonStore(const MAPIUID& section, const std::string& entryId,
                                 StoreLogon*& out)
{
    // Logging the same section on twice returns the existing logon.
    if ((out = Logged(section))) return S_OK;
    CProfile& profile = host_->Profile();
    std::string module = SectionText(profile, section, PR_PROVIDER_DLL_NAME);
    auto logon = std::make_unique<StoreLogon>();
    logon->section = section;
    HRESULT hr = Provider(module, logon->provider);
    if (TSRX_FAILED(hr)) return hr;
    if (TSRX_FAILED(hr = host_->CreateSupport(section, MAPI_STORE_PROVIDER, logon->support.Out())))
        return hr;
    // Providers see their own identifier, not MAPI's wrapping of it.
    std::string inner = entryId;
    // If unwrapping fails, inner keeps the identifier unchanged.
    UnwrapStoreEntryId(entryId.data(), entryId.size(), inner);
    std::string name = profile.Name();
    ULONG cbSecurity = 0;
    LPBYTE security = nullptr;
    LPMAPIERROR error = nullptr;
    hr = logon->provider->Logon(
        logon->support.Get(), uiParam_, name.data(), static_cast<ULONG>(inner.size()),
        inner.empty() ? nullptr : reinterpret_cast<LPENTRYID>(inner.data()), 0, nullptr,
        &cbSecurity, &security, &error, logon->logon.Out(), logon->store.Out());
    // The security buffer is not used here and is freed at once; the error structure is freed on
    // both paths.
    MAPIFreeBuffer(security);
    if (TSRX_FAILED(hr)) {
        // Prefers the provider's MAPIERROR text and otherwise falls back to ErrorText().
        errorText_ = error && error->lpszError ? error->lpszError : ErrorText();
        MAPIFreeBuffer(error);
        return hr;
    }
    MAPIFreeBuffer(error);
    // Registering the logon with the host is what lets CHostSession::OpenEntry route this
    // provider's identifiers to it.
    host_->SetLogon(section, logon->logon.Get());
    stores_.push_back(std::move(logon));
    out = stores_.back().get();
    return S_OK;
}

HRESULT CMapiSession::Logoff()
{
    for (auto& logon : stores_) {
        // Routing is withdrawn first and the store is released before its logon's Logoff;
        // providers are shut down only after every logon is gone.
        host_->SetLogon(logon->section, nullptr);
        logon->store.Reset();
        ULONG flags = 0;
        if (logon->logon) logon->logon->Logoff(&flags);
    }
    stores_.clear();
    for (auto& [module, provider] : providers_) {
        ULONG flags = 0;
        provider->Shutdown(&flags);
    }
    providers_.clear();
    return S_OK;
}

HRESULT CMapiSession::GetMsgStoresTable(ULONG, LPMAPITABLE* lppTable)
{
    if (!lppTable) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppTable = nullptr;
    SizedSPropTagArray<9> columns{9,
                                  {PR_INSTANCE_KEY, PR_ENTRYID, PR_DISPLAY_NAME,
                                   PR_PROVIDER_DISPLAY, PR_MDB_PROVIDER, PR_RESOURCE_FLAGS,
                                   PR_DEFAULT_STORE, PR_RECORD_KEY, PR_OBJECT_TYPE}};
    ComPtr<ITableData> data;
    HRESULT hr =
        CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                    nullptr, TBLTYPE_SNAPSHOT, PR_INSTANCE_KEY, columns.get(), data.Out());
    if (TSRX_FAILED(hr)) return hr;
    std::vector<MAPIUID> sections;
    if (TSRX_FAILED(hr = StoreSections(sections))) return hr;
    CProfile& profile = host_->Profile();
    for (MAPIUID& section : sections) {
        std::string entry = SectionBinary(profile, section, PR_STORE_ENTRYID);
        std::string key = SectionBinary(profile, section, PR_RECORD_KEY);
        std::string display = SectionText(profile, section, PR_DISPLAY_NAME);
        std::string provider = SectionText(profile, section, PR_PROVIDER_DISPLAY);
        std::string mdb = SectionBinary(profile, section, PR_MDB_PROVIDER);
        ULONG flags = SectionLong(profile, section, PR_RESOURCE_FLAGS);
        // Uses the same test as Logon and OpenDefaultStore: a section with neither flag is
        // reported as default, and STATUS_DEFAULT_STORE is added to its flags.
        bool isDefault = !(flags & (STATUS_NO_DEFAULT_STORE | STATUS_TEMP_SECTION));
        if (isDefault) flags |= STATUS_DEFAULT_STORE;
        std::vector<SPropValue> row;
        // The row only points into the local strings, which live until after HrModifyRow for this
        // row.
        auto binary = [&](ULONG tag, std::string& bytes) {
            SPropValue v{};
            v.ulPropTag = tag;
            v.Value.bin =
                SBinary{static_cast<ULONG>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
            row.push_back(v);
        };
        std::string instance(reinterpret_cast<const char*>(section.ab), 16);
        binary(PR_INSTANCE_KEY, instance);
        // Empty binary values are left out of the row rather than sent with zero length.
        if (!entry.empty()) binary(PR_ENTRYID, entry);
        if (!key.empty()) binary(PR_RECORD_KEY, key);
        if (!mdb.empty()) binary(PR_MDB_PROVIDER, mdb);
        SPropValue v{};
        v.ulPropTag = PR_DISPLAY_NAME;
        v.Value.lpszA = display.data();
        row.push_back(v);
        v.ulPropTag = PR_PROVIDER_DISPLAY;
        v.Value.lpszA = provider.data();
        row.push_back(v);
        v.ulPropTag = PR_RESOURCE_FLAGS;
        v.Value.ul = flags;
        row.push_back(v);
        v.ulPropTag = PR_DEFAULT_STORE;
        v.Value.b = isDefault;
        row.push_back(v);
        v.ulPropTag = PR_OBJECT_TYPE;
        v.Value.ul = MAPI_STORE;
        row.push_back(v);
        SRow r{0, static_cast<ULONG>(row.size()), row.data()};
        if (TSRX_FAILED(hr = data->HrModifyRow(&r))) return hr;
    }
    return data->HrGetView(nullptr, nullptr, 0, lppTable);
}

HRESULT CMapiSession::OpenMsgStore(ULONG_PTR, ULONG cbEntryID, LPENTRYID lpEntryID,
                                   LPCIID lpInterface, ULONG, LPMDB* lppMDB)
{
    if (!lppMDB || !lpEntryID || !cbEntryID)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppMDB = nullptr;
    if (lpInterface && !(*lpInterface == IID_IMsgStore) && !(*lpInterface == IID_IUnknown))
        return TSRX_FAIL(MAPI_E_INTERFACE_NOT_SUPPORTED, "a store answers IMsgStore");
    // The full wrapped identifier is kept for matching against PR_STORE_ENTRYID. Only wrapped
    // identifiers are accepted, and module names the provider file for a temporary section.
    std::string wanted(reinterpret_cast<const char*>(lpEntryID), cbEntryID);
    std::string inner, module;
    if (!UnwrapStoreEntryId(wanted.data(), wanted.size(), inner, &module))
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "not a store entry identifier");
    std::vector<MAPIUID> sections;
    HRESULT hr = StoreSections(sections);
    if (TSRX_FAILED(hr)) return hr;
    CProfile& profile = host_->Profile();
    const MAPIUID* found = nullptr;
    // The loop does not stop at a match, so with duplicates the last matching section wins.
    for (const MAPIUID& section : sections)
        if (SectionBinary(profile, section, PR_STORE_ENTRYID) == wanted) found = &section;
    // A store no section knows opens in a temporary section of its own.
    MAPIUID temporary{};
    if (!found) {
        // Stores logged on earlier, including those in sections outside the list such as temporary
        // ones, are searched next.
        for (auto& logon : stores_)
            if (SectionBinary(profile, logon->section, PR_STORE_ENTRYID) == wanted)
                found = &logon->section;
    }
    if (!found) {
        // A fresh random UID names a new temporary section holding only the module,
        // STATUS_TEMP_SECTION and the resource type; with that flag set, OpenDefaultStore never
        // picks it.
        if (TSRX_FAILED(hr = platform::RandomBytes(temporary.ab, 16)) ||
            TSRX_FAILED(hr = profile.CreateSection(temporary)))
            return hr;
        ComPtr<IProfSect> section;
        if (TSRX_FAILED(hr = profile.OpenSection(temporary, true, section.Out()))) return hr;
        SPropValue values[3] = {};
        values[0].ulPropTag = PR_PROVIDER_DLL_NAME;
        values[0].Value.lpszA = module.data();
        values[1].ulPropTag = PR_RESOURCE_FLAGS;
        values[1].Value.ul = STATUS_TEMP_SECTION;
        values[2].ulPropTag = PR_RESOURCE_TYPE;
        values[2].Value.ul = MAPI_STORE_PROVIDER;
        if (TSRX_FAILED(hr = section->SetProps(3, values, nullptr))) return hr;
        found = &temporary;
    }
    StoreLogon* logon = nullptr;
    if (TSRX_FAILED(hr = LogonStore(*found, wanted, logon))) return hr;
    // The caller receives its own reference, and stores_ keeps the other.
    logon->store->AddRef();
    *lppMDB = logon->store.Get();
    return S_OK;
}

HRESULT CMapiSession::OpenDefaultStore(LPMDB* lppMDB)
{
    if (!lppMDB) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppMDB = nullptr;
    // The first logged-on store, in logon order, whose section lacks both flags is the default.
    for (auto& logon : stores_) {
        ULONG flags = SectionLong(host_->Profile(), logon->section, PR_RESOURCE_FLAGS);
        if (flags & (STATUS_NO_DEFAULT_STORE | STATUS_TEMP_SECTION)) continue;
        logon->store->AddRef();
        *lppMDB = logon->store.Get();
        return S_OK;
    }
    return TSRX_FAIL(MAPI_E_NOT_FOUND, "the profile has no default store");
}

HRESULT CMapiSession::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk)
{
    return host_->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
}

}  // namespace tsrx::host
