/*
 * Opens the provider's message store for a MAPI logon. It works out the account, reuses a store
 * already open for it, or builds a new one: memory routines, profile sections, cache file, cache
 * fixups and identity. It lists the new store among the open ones and, for client logons, connects
 * it and syncs its folder tree. It finishes by handing back an IMSLogon and publishing the status
 * row. CMSLogon keeps no store: each of its calls looks the store up again, or re-creates it
 * through CreateStoreForLogon. Two process-wide flags record whether a client logon has been seen
 * and whether the restart message was shown.
 */
#include "mapi/tsrxp32/store/MSLogon.h"

#include <atomic>
#include <cstring>

#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/Version.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/OpenStores.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "mapi/tsrxp32/store/StoreSessions.h"
#include "mapi/tsrxp32/store/TreeSync.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/System.h"
#include "platform/UserInterface.h"

namespace tsrx {

namespace {

// Bits of PR_RESOURCE_FLAGS. CacheSharedStores opens only provider sections with either bit set,
// and the second bit also keeps MakeIdentity from making a one-off address.
constexpr ULONG STATUS_NO_DEFAULT_STORE = 0x40;
constexpr ULONG STATUS_TEMP_SECTION = 0x80;
// The string resource shown by ShowRestartMessageOnce.
constexpr uint32_t IDS_RESTART = 10069;
// The longest data folder setting used as written in CacheFilePath.
constexpr size_t kMaxPath = 260;

// Set by the first non-spooler store creation and read by ClientLogonSeen. It is never cleared.
std::atomic<bool> g_clientLogon{false};
// exchange lets only the first caller show the message, even when threads race.
std::atomic<bool> g_restartShown{false};

host::MapiPtr<SPropValue> GetProp(IMAPIProp* prop, ULONG tag)
{
    LPSPropValue value = nullptr;
    // Any result other than S_OK counts as absent, and whatever buffer came back is freed.
    if (!prop || HrGetOneProp(prop, tag, &value) != S_OK) {
        MAPIFreeBuffer(value);
        return nullptr;
    }
    return host::MapiPtr<SPropValue>(value);
}
// Empty when the property is absent or its string pointer is null.
std::string GetText(IMAPIProp* prop, ULONG tag)
{
    auto value = GetProp(prop, tag);
    return value && value->Value.lpszA ? value->Value.lpszA : "";
}
std::string GetBinary(IMAPIProp* prop, ULONG tag)
{
    auto value = GetProp(prop, tag);
    if (!value) return {};
    // Embedded zero bytes are kept, since the length comes from cb.
    return std::string(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
}
// The value points into bytes without copying, so bytes must outlive it.
SPropValue Binary(ULONG tag, const std::string& bytes)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin = SBinary{static_cast<ULONG>(bytes.size()),
                          reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    return v;
}
// The value points into text, which must outlive it.
SPropValue Text(ULONG tag, const char* text)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(text);
    return v;
}
SPropValue Null(ULONG tag)
{
    SPropValue v{};
    // The property keeps its id but takes type PT_NULL, so the status row names it without a
    // value.
    v.ulPropTag = PROP_TAG(PT_NULL, PROP_ID(tag));
    return v;
}

// %NAME% replaced by the variable's value; an unknown or unterminated one
// is kept as written.
std::string ExpandVariables(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t start = text.find('%', at);
        size_t end = start == std::string::npos ? start : text.find('%', start + 1);
        // With no '%' left, or an opening '%' without a closing one, the rest is copied unchanged.
        // For example, "50%" stays "50%".
        if (end == std::string::npos) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, start - at);
        std::string name = text.substr(start + 1, end - start - 1);
        std::string value = name.empty() ? std::string() : platform::EnvironmentValue(name.c_str());
        // An empty name ("%%") or a variable with no value keeps the text with its percent signs.
        // "%X%\d" becomes X's value followed by "\d".
        out += value.empty() ? text.substr(start, end - start + 1) : value;
        at = end + 1;
    }
    return out;
}

// A profile or account name as one level of a path: no separators, no
// "." or "..", nothing empty.
bool IsPathLevel(const std::string& name)
{
    // The three-character constructor keeps the NUL in the set, so a name with an embedded zero
    // byte is refused as well.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string Upper(std::string text)
{
    // Only ASCII letters change; other bytes, UTF-8 included, pass through.
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

HRESULT OpenSection(IMAPISupport* support, const MAPIUID* uid, ULONG flags,
                    host::ComPtr<IProfSect>& section)
{
    // A null uid opens the provider's own profile section, as CreateStoreForLogon uses it.
    return support->OpenProfileSection(const_cast<MAPIUID*>(uid), flags,
                                       reinterpret_cast<LPPROFSECT*>(section.Out()));
}

// Whether the service of the section has an address book provider.
bool ServiceHasAddressBook(IMAPISupport* support, IProfSect* own)
{
    std::string service = GetBinary(own, PR_SERVICE_UID);
    // A service UID of any size other than a MAPIUID means no address book.
    if (service.size() != sizeof(MAPIUID)) return false;
    MAPIUID uid{};
    std::memcpy(uid.ab, service.data(), sizeof uid.ab);
    host::ComPtr<IProfSect> section;
    if (!SUCCEEDED(OpenSection(support, &uid, 0, section))) return false;
    return GetProp(section.Get(), PR_AB_PROVIDERS) != nullptr;
}

// IMSLogon for one account and role (spooler or client). GetLastError, OpenEntry, CompareEntryIDs,
// Advise and Unadvise each find the store first and fail with Store's error when it cannot be had.
class CMSLogon final : public host::CUnknown<CMSLogon, IMSLogon> {
public:
    CMSLogon(std::string profile, std::string account, bool spooler, IMAPISupport* support,
             IMalloc* malloc)
        : profile_(std::move(profile)), account_(std::move(account)), spooler_(spooler)
    {
        // Older clients keep no support object with the logon: a vanished
        // store is then not re-created.
        if ((GetClientVersion() >> 16) >= 10) {
            // Only these clients keep the support object and allocator, which Store needs to
            // re-create a store.
            support_ = host::ComPtr<IMAPISupport>(support, true);
            malloc_ = host::ComPtr<IMalloc>(malloc, true);
        }
    }
    static bool IsInterface(REFIID iid) { return iid == IID_IMSLogon; }

    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                           LPMAPIERROR* lppMAPIError) override
    {
        host::ComPtr<CMsgStore> store;
        HRESULT hr = Store(store);
        if (TSRX_FAILED(hr)) return hr;
        return store->GetLastError(hResult, ulFlags, lppMAPIError);
    }
    HRESULT STDMETHODCALLTYPE Logoff(ULONG*) override
    {
        // After logoff, Store can still find an open store but can no longer re-create one.
        support_.Reset();
        malloc_.Reset();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                        ULONG ulFlags, ULONG* lpulObjType,
                                        LPUNKNOWN* lppUnk) override
    {
        host::ComPtr<CMsgStore> store;
        HRESULT hr = Store(store);
        if (TSRX_FAILED(hr)) return hr;
        return store->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
    }
    HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2,
                                              ULONG ulFlags, ULONG* lpulResult) override
    {
        host::ComPtr<CMsgStore> store;
        HRESULT hr = Store(store);
        if (TSRX_FAILED(hr)) return hr;
        return store->CompareEntryIDs(cb1, id1, cb2, id2, ulFlags, lpulResult);
    }
    HRESULT STDMETHODCALLTYPE Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                     LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) override
    {
        host::ComPtr<CMsgStore> store;
        HRESULT hr = Store(store);
        if (TSRX_FAILED(hr)) return hr;
        return store->Advise(cbEntryID, lpEntryID, ulEventMask, lpAdviseSink, lpulConnection);
    }
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG ulConnection) override
    {
        host::ComPtr<CMsgStore> store;
        HRESULT hr = Store(store);
        if (TSRX_FAILED(hr)) return hr;
        return store->Unadvise(ulConnection);
    }
    HRESULT STDMETHODCALLTYPE OpenStatusEntry(LPCIID, ULONG, ULONG*, LPVOID* lppEntry) override
    {
        // The out pointer is cleared before the failure, so callers never see a stale value.
        if (lppEntry) *lppEntry = nullptr;
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "the store has no status object");
    }

private:
    friend class host::CUnknown<CMSLogon, IMSLogon>;
    ~CMSLogon() = default;

    // The logon holds no store: each call finds it again, and re-creates it
    // when it went away with its last reference.
    HRESULT Store(host::ComPtr<CMsgStore>& store)
    {
        CMsgStore* found = nullptr;
        // Attach adopts the reference the lookup handed out.
        if (SUCCEEDED(FindOpenStore(account_, spooler_, &found))) {
            store = host::ComPtr<CMsgStore>::Attach(found);
            return S_OK;
        }
        // The re-creation passes no entry identifier and asks for no new logon, so the account
        // comes from the profile section again.
        if (support_ && malloc_ &&
            SUCCEEDED(CreateStoreForLogon(0, profile_, 0, nullptr, support_.Get(), malloc_.Get(),
                                          spooler_, &found, nullptr))) {
            store = host::ComPtr<CMsgStore>::Attach(found);
            return S_OK;
        }
        return TSRX_FAIL(MAPI_E_CALL_FAILED, "the store of the logon cannot be opened again");
    }

    std::string profile_;
    std::string account_;
    bool spooler_;
    host::ComPtr<IMAPISupport> support_;
    host::ComPtr<IMalloc> malloc_;
};

HRESULT MakeLogon(const std::string& profile, const std::string& account, bool spooler,
                  IMAPISupport* support, IMalloc* malloc, IMSLogon** logon)
{
    // A caller that passes no pointer wants no logon object, which is not an error.
    if (!logon) return S_OK;
    *logon = new (std::nothrow) CMSLogon(profile, account, spooler, support, malloc);
    if (!*logon) return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
    return S_OK;
}

// Who the store's user is, for receipts and the status row.
StoreIdentity MakeIdentity(IMAPISupport* support, IProfSect* own, const std::string& account,
                           ULONG resourceFlags)
{
    StoreIdentity id;
    id.address = GetText(own, PR_EMAIL_ADDRESS);
    // The address and display name fall back to the account name.
    if (id.address.empty()) id.address = account;
    id.displayName = GetText(own, PR_DISPLAY_NAME);
    if (id.displayName.empty()) id.displayName = account;
    // For example, "x@y" gives the search key "SMTP:X@Y".
    id.searchKey = Upper("SMTP:" + id.address);
    // A one-off address is used only for a section that is not temporary and whose service has no
    // address book. In every other case, and whenever CreateOneOff fails, the store's own address
    // entry identifier is used.
    bool oneOff = !(resourceFlags & STATUS_TEMP_SECTION) && !ServiceHasAddressBook(support, own);
    ULONG cb = 0;
    LPENTRYID entry = nullptr;
    if (oneOff && SUCCEEDED(support->CreateOneOff(
                      const_cast<char*>(id.displayName.c_str()), const_cast<char*>("SMTP"),
                      const_cast<char*>(id.address.c_str()), 0, &cb, &entry))) {
        id.entryId.assign(reinterpret_cast<const char*>(entry), cb);
        MAPIFreeBuffer(entry);
    } else {
        id.entryId = MakeStoreAddressEntryId(id.address);
    }
    return id;
}

// A section that lacks the account belongs to a shared-folder store opened
// from its entry identifier: it learns what it is.
HRESULT DescribeSharedStore(IProfSect* own, const std::string& account)
{
    std::string type(UidBytes(kSharedStoreType)), section(UidBytes(kSharedStoreSection));
    // The values point into type, section and account, which all live until SetProps returns.
    SPropValue values[] = {Binary(PR_MDB_PROVIDER, type), Binary(PR_SERVICE_EXTRA_UIDS, section),
                           Binary(PR_TSRX_SETTINGS_SECTION2, section),
                           Text(PR_ACCOUNT, account.c_str()),
                           Text(PR_PROVIDER_DISPLAY, "Tessaro Pro Shared Folder")};
    return own->SetProps(static_cast<ULONG>(std::size(values)), values, nullptr);
}

// Kerberos may log on whoever holds a ticket: a store must not show
// another user's mail under its own account's name.
HRESULT CheckAuthenticatedUser(CImapXP& session, const std::string& account)
{
    std::string who = session.AuthenticatedUser();
    auto local = [](const std::string& name) { return name.substr(0, name.find('@')); };
    // An empty user name is accepted. Otherwise the parts before '@' are compared through
    // SameAccount, so "x@host" and "x" can match.
    if (who.empty() || SameAccount(local(who), local(account))) return S_OK;
    std::string text = "The server logged on " + who + ", but the profile is for " + account +
                       "; the store of " + account + " stays closed.";
    // The session is dropped and keeps the text before the logon fails with the same text.
    session.Disconnect();
    session.RecordErrorText(text);
    return TSRX_FAIL(MAPI_E_EXTENDED_ERROR, text);
}

// The shared-folder stores of the main store's service are logged on
// through MAPI once; failures leave those stores closed.
void CacheSharedStores(IMAPISupport* support, IProfSect* own)
{
    // PR_STORE_PROVIDERS holds MAPIUIDs back to back. The loop steps one UID at a time and ignores
    // a trailing partial one.
    std::string service = GetBinary(own, PR_SERVICE_UID);
    if (service.size() != sizeof(MAPIUID)) return;
    MAPIUID uid{};
    std::memcpy(uid.ab, service.data(), sizeof uid.ab);
    host::ComPtr<IProfSect> section;
    if (!SUCCEEDED(OpenSection(support, &uid, 0, section))) return;
    std::string providers = GetBinary(section.Get(), PR_STORE_PROVIDERS);
    for (size_t at = 0; at + sizeof(MAPIUID) <= providers.size(); at += sizeof(MAPIUID)) {
        std::memcpy(uid.ab, providers.data() + at, sizeof uid.ab);
        host::ComPtr<IProfSect> provider;
        if (!SUCCEEDED(OpenSection(support, &uid, 0, provider))) continue;
        auto flags = GetProp(provider.Get(), PR_RESOURCE_FLAGS);
        if (!flags || !(flags->Value.ul & (STATUS_NO_DEFAULT_STORE | STATUS_TEMP_SECTION)))
            continue;
        std::string entry = GetBinary(provider.Get(), PR_STORE_ENTRYID);
        if (entry.empty()) continue;
        ULONG type = 0;
        LPUNKNOWN store = nullptr;
        // The store is released at once: opening it through MAPI is all that is wanted here, and
        // failures are skipped.
        if (SUCCEEDED(support->OpenEntry(static_cast<ULONG>(entry.size()),
                                         reinterpret_cast<LPENTRYID>(entry.data()), nullptr, 0,
                                         &type, &store)) &&
            store)
            store->Release();
    }
}

}  // namespace

// Tells whether any non-spooler store creation has run in this process.
bool ClientLogonSeen() { return g_clientLogon.load(); }

void ShowRestartMessageOnce()
{
    if (!g_restartShown.exchange(true))
        MessageBoxText(platform::MB_OK | platform::MB_ICONERROR, IDS_RESTART);
}

// Builds <data folder>/<profile>/<account>.dat and creates the profile folder if needed. The data
// folder comes from the settings, with variables expanded. An expansion that is empty or longer
// than kMaxPath falls back to the raw setting cut to kMaxPath. With no setting, the user's
// application data folder is used.
HRESULT CacheFilePath(IProfSect* settings, const std::string& profileName,
                      const std::string& account, std::string& path)
{
    // Names are checked first, so neither one can climb out of the data folder or add levels.
    if (!IsPathLevel(profileName) || !IsPathLevel(account))
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER,
                         "the profile or account name cannot name a cache file: " + account);
    std::string folder;
    if (auto value = GetProp(settings, PR_TSRX_DATA_FOLDER); value && value->Value.lpszA) {
        std::string raw = value->Value.lpszA;
        folder = ExpandVariables(raw);
        if (folder.empty() || folder.size() > kMaxPath) folder = raw.substr(0, kMaxPath);
    }
    // The roaming setting has one meaning here: the user's data folder is
    // the same for both.
    if (folder.empty()) folder = platform::AppDataFolder();
    if (folder.empty()) return TSRX_FAIL(MakeHResult(0x80070003), "no data folder for the cache");
    std::string profileFolder = platform::JoinPath(folder, profileName);
    HRESULT hr = platform::EnsureDirectory(profileFolder);
    if (TSRX_FAILED(hr)) return hr;
    std::string base = platform::JoinPath(profileFolder, account);
    path = base + ".dat";
    // A cache kept under the older .sdb name is renamed to .dat. If the rename fails, the .sdb
    // file is used where it is.
    if (!platform::FileExists(path) && platform::FileExists(base + ".sdb")) {
        HRESULT moved = platform::RenameFile(base + ".sdb", path);
        if (!SUCCEEDED(moved)) path = base + ".sdb";
    }
    return S_OK;
}

// Fills the provider's status row with eight fixed values, using PT_NULL for any value not known.
// The identity display name falls back to another profile property when there is no display name,
// and the address falls back to the same property.
HRESULT PublishStatusRow(IMAPISupport* support, IProfSect* own)
{
    if (!support) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no support object");
    std::string display = GetText(own, PR_DISPLAY_NAME);
    std::string provider = GetText(own, PR_PROVIDER_DISPLAY);
    auto mdb = GetProp(own, PR_MDB_PROVIDER);
    std::string who = display.empty() ? GetText(own, 0x6607001E) : display;
    std::string address = GetText(own, PR_EMAIL_ADDRESS);
    if (address.empty()) address = GetText(own, 0x6607001E);
    std::string oneOff, key;
    // The one-off identity and search key need both a name and an address. A CreateOneOff failure
    // fails the whole row.
    if (!who.empty() && !address.empty()) {
        ULONG cb = 0;
        LPENTRYID entry = nullptr;
        HRESULT hr =
            support->CreateOneOff(const_cast<char*>(who.c_str()), const_cast<char*>("SMTP"),
                                  const_cast<char*>(address.c_str()), 0, &cb, &entry);
        if (TSRX_FAILED(hr)) return hr;
        oneOff.assign(reinterpret_cast<const char*>(entry), cb);
        MAPIFreeBuffer(entry);
        key = Upper("SMTP:" + address);
        // The terminating zero is counted in the binary search key.
        key.push_back('\0');
    }
    SPropValue values[8] = {};
    values[0].ulPropTag = PR_STATUS_CODE;
    values[0].Value.ul = STATUS_AVAILABLE;
    values[1].ulPropTag = PR_RESOURCE_METHODS;
    values[1].Value.ul = 0;
    values[2] = display.empty() ? Null(PR_DISPLAY_NAME) : Text(PR_DISPLAY_NAME, display.c_str());
    values[3] =
        provider.empty() ? Null(PR_PROVIDER_DISPLAY) : Text(PR_PROVIDER_DISPLAY, provider.c_str());
    // The provider UID is a shallow copy of mdb's value, so its bytes stay valid while mdb lives,
    // up to the return.
    values[4] = mdb && PROP_TYPE(mdb->ulPropTag) == PT_BINARY ? *mdb : Null(PR_MDB_PROVIDER);
    values[5] = oneOff.empty() ? Null(PR_IDENTITY_ENTRYID) : Binary(PR_IDENTITY_ENTRYID, oneOff);
    values[6] = key.empty() ? Null(PR_IDENTITY_SEARCH_KEY) : Binary(PR_IDENTITY_SEARCH_KEY, key);
    values[7] = who.empty() ? Null(PR_IDENTITY_DISPLAY) : Text(PR_IDENTITY_DISPLAY, who.c_str());
    // Every value points into locals, which live until ModifyStatusRow returns.
    return support->ModifyStatusRow(8, values, 0);
}

HRESULT CreateStoreForLogon(ULONG_PTR uiParam, const std::string& profileName, ULONG cbEntryID,
                            const void* entryID, IMAPISupport* support, IMalloc* malloc,
                            bool spooler, CMsgStore** out, IMSLogon** logon)
{
    // out is required and logon is optional, and both are cleared before anything can fail.
    if (!out) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *out = nullptr;
    if (logon) *logon = nullptr;
    // 1. The account: named by a shared-folder store's identifier, else by
    // the profile.
    std::string account;
    // An entry identifier that names an account wins; only without one is PR_ACCOUNT read from the
    // provider's own section.
    bool fromEntryId = entryID && AccountFromStoreEntryId(entryID, cbEntryID, account);
    if (!fromEntryId && support) {
        host::ComPtr<IProfSect> own;
        if (SUCCEEDED(OpenSection(support, nullptr, 0, own)))
            account = GetText(own.Get(), PR_ACCOUNT);
    }
    // 2, 3. A store already open for the account.
    CMsgStore* found = nullptr;
    if (SUCCEEDED(FindOpenStoreForLogon(account, spooler, entryID, cbEntryID, &found))) {
        host::ComPtr<CMsgStore> store = host::ComPtr<CMsgStore>::Attach(found);
        HRESULT hr = S_OK;
        // A store reached through a different support object has its UID recorded in this profile,
        // so MAPI ties the new logon to the existing store.
        if (support && support != store->Support()) {
            if (TSRX_FAILED(hr = support->ModifyProfile(0)) ||
                TSRX_FAILED(hr = support->SetProviderUID(const_cast<MAPIUID*>(&store->Uid()), 0)))
                return hr;
        }
        // The logon takes the open store's account, not the one read above.
        if (TSRX_FAILED(
                hr = MakeLogon(profileName, store->Account(), spooler, support, malloc, logon)))
            return hr;
        *out = store.Detach();
        return S_OK;
    }
    // 4.
    if (account.empty())
        return TSRX_FAIL(MAPI_E_UNCONFIGURED, "the profile names no account for the store");
    if (!support) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "a new store needs a support object");

    // 5 to 12 run outside the list's lock: opening a cache is slow.
    CMsgStore* raw = nullptr;
    HRESULT hr = CMsgStore::Create(&raw);
    if (TSRX_FAILED(hr)) return hr;
    host::ComPtr<CMsgStore> store = host::ComPtr<CMsgStore>::Attach(raw);
    store->SetAccount(account);
    store->SetSpooler(spooler);
    // Set even if a later step fails.
    if (!spooler) g_clientLogon = true;
    host::MemoryRoutines memory;
    if (TSRX_FAILED(hr = support->GetMemAllocRoutines(&memory.allocate, &memory.allocateMore,
                                                      &memory.free)))
        return hr;
    store->SetMemory(memory);
    host::ComPtr<IProfSect> own;
    if (TSRX_FAILED(hr = OpenSection(support, nullptr, MAPI_MODIFY, own))) return hr;
    store->SetOwnSection(own.Get());
    // Without resource flags, the store keeps whatever it had.
    if (auto flags = GetProp(own.Get(), PR_RESOURCE_FLAGS))
        store->SetResourceFlags(flags->Value.ul);
    // A section without PR_ACCOUNT is written before it is read again below. The
    // PR_SERVICE_EXTRA_UIDS that DescribeSharedStore sets is what makes the next step open the
    // shared settings section.
    if (GetText(own.Get(), PR_ACCOUNT).empty() &&
        TSRX_FAILED(hr = DescribeSharedStore(own.Get(), account)))
        return hr;
    // 8. The settings section holds the account settings and the data
    // folder; a profile without one keeps them in the store's own section.
    host::ComPtr<IProfSect> settings = own;
    // Only a value of exactly one MAPIUID opens a separate section; anything else keeps the
    // store's own.
    std::string settingsUid = GetBinary(own.Get(), PR_SERVICE_EXTRA_UIDS);
    if (settingsUid.size() == sizeof(MAPIUID)) {
        MAPIUID uid{};
        std::memcpy(uid.ab, settingsUid.data(), sizeof uid.ab);
        if (TSRX_FAILED(hr = OpenSection(support, &uid, MAPI_MODIFY, settings))) return hr;
    }
    store->SetSettingsSection(settings.Get());
    store->UseSession(AcquireStoreSession(spooler, settings.Get()));
    std::string path;
    // The path is worked out after the settings section is chosen, since the data folder setting
    // lives there.
    if (TSRX_FAILED(hr = CacheFilePath(settings.Get(), profileName, account, path))) return hr;
    // 9.
    if (TSRX_FAILED(hr = store->Init(support, malloc, uiParam, path, profileName))) return hr;
    // 10. A profile that names the provider itself as store type gets the
    // private store type instead; the user is told to restart once.
    std::string type = GetBinary(own.Get(), PR_MDB_PROVIDER);
    if (type == UidBytes(kStoreProviderUid)) {
        std::string replaced(UidBytes(kPrivateStoreType));
        SPropValue value = Binary(PR_MDB_PROVIDER, replaced);
        // The replacement is written both to the profile and to the cache's store record; either
        // failure fails the logon.
        if (TSRX_FAILED(hr = own->SetProps(1, &value, nullptr)) ||
            TSRX_FAILED(hr = store->SetObjectProps(store->Cache().StoreRecord(), 1, &value, false)))
            return hr;
        ShowRestartMessageOnce();
    }
    // 11. Caches from before the deferred-action folder get one.
    PropArray storeProps;
    if (TSRX_FAILED(hr = store->ObjectProps(store->Cache().StoreRecord(), storeProps))) return hr;
    // Once the property exists, later logons on the same cache skip this step. A folder already
    // named "Deferred Action" under the root is reused rather than made again.
    if (!storeProps.Find(PR_TSRX_DEFERRED_ACTION)) {
        uint64_t deferred = 0;
        if (!SUCCEEDED(store->FindChildFolder(store->RootFolder(), u"Deferred Action", deferred)) &&
            TSRX_FAILED(hr = store->CreateFolderRecord(store->RootFolder(), u"Deferred Action", "",
                                                       0, nullptr, deferred)))
            return hr;
        std::string id = store->EntryIdOf(deferred);
        SPropValue value = Binary(PR_TSRX_DEFERRED_ACTION, id);
        if (TSRX_FAILED(hr = store->SetObjectProps(store->Cache().StoreRecord(), 1, &value, false)))
            return hr;
    }
    // 16, 17. Identity, before the store can be found by others.
    store->SetIdentity(MakeIdentity(support, own.Get(), account, store->ResourceFlags()));
    // 13. Another thread may have listed the account meanwhile: one wins.
    CMsgStore* listed = nullptr;
    // listed may be another thread's store for the same account. In that case ours is dropped
    // below, and the winner is used for everything that follows.
    if (TSRX_FAILED(hr = AddOpenStore(store.Get(), &listed))) return hr;
    host::ComPtr<CMsgStore> result = host::ComPtr<CMsgStore>::Attach(listed);
    // 14.
    // The session names the cache to the server by its store UID, so the
    // server keeps this cache's synchronisation state apart from others'.
    if (result.Get() == store.Get() && result->IsMainStore()) {
        // Only a store that this call actually listed, and that is the main store, becomes the
        // default account.
        SetDefaultAccount(account);
        result->Session()->SetClientId(result->Uid().ab);
    }
    // If another store won, this releases our reference to the store we built.
    store.Reset();
    // 15. A client logon brings the store up to date with the server; a
    // session that cannot connect fails the logon, an offline one does not.
    if (!spooler) {
        PropArray props;
        if (TSRX_FAILED(hr = result->ObjectProps(result->Cache().StoreRecord(), props))) return hr;
        // A second store reached through another account's session (a
        // shared folder's section names no server) connects with the
        // settings of the default account's store, or stays offline.
        host::ComPtr<IProfSect> connectWith(result->SettingsSection(), true);
        host::ComPtr<CMsgStore> main;
        // A second store whose settings name no server borrows the settings of the default
        // account's store, found by an empty account name. With no default store, connectWith
        // stays empty and no connection is made.
        if (!result->IsMainStore() && !GetProp(connectWith.Get(), PR_TSRX_SERVER)) {
            CMsgStore* defaultStore = nullptr;
            connectWith.Reset();
            if (SUCCEEDED(FindOpenStore("", false, &defaultStore))) {
                main = host::ComPtr<CMsgStore>::Attach(defaultStore);
                connectWith = host::ComPtr<IProfSect>(main->SettingsSection(), true);
            }
        }
        // Connecting also needs an IPM subtree entry identifier on the store record.
        if (connectWith && props.Find(PR_IPM_SUBTREE_ENTRYID)) {
            hr = result->Session()->Connect(connectWith.Get(), IMAP_CONNECT_OFFLINE_OK);
            if (TSRX_FAILED(hr)) return hr;
            // A result of 1 from Connect skips both the user check and the tree sync; a failure
            // fails the logon.
            if (hr != 1 && result->IsMainStore() &&
                TSRX_FAILED(hr = CheckAuthenticatedUser(*result->Session(), account)))
                return hr;
            // What the mapping could not do stays undone; it is no reason
            // to refuse the store.
            // The tree first, so the special folders are found among the
            // server's mailboxes rather than made anew.
            if (hr != 1) {
                SyncFolderTree(*result.Get(), IMAP_CONNECT_OFFLINE_OK);
                result->MapSpecialFolders(result->IsMainStore());
            }
        }
        // Shared stores are opened only for a client logon of the main store that has an IPM
        // subtree.
        if (result->IsMainStore() && props.Find(PR_IPM_SUBTREE_ENTRYID))
            CacheSharedStores(support, own.Get());
    }
    // 12.
    if (TSRX_FAILED(hr = MakeLogon(profileName, account, spooler, support, malloc, logon)))
        return hr;
    // 18. The status row is a courtesy: its failure does not fail the logon.
    PublishStatusRow(support, own.Get());
    *out = result.Detach();
    return S_OK;
}

}  // namespace tsrx
