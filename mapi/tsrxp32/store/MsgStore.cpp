/*
 * Implements the store object over a local cache: Init takes a cross-process mutex, opens the
 * cache, lays out its records through CreateRecords when the cache is new, and records the store's
 * UID and entry ids in the profile. Property reads copy the store record's values and the values
 * computed on the fly into one MAPI allocation chain, then answer through a property bag. Writes
 * go through SetObjectProps, which merges into the cache under lock_ and then calls Notify. Notify
 * sends each event under the store-wide key template_ and under the object's own entry id. Folder
 * events are also queued in hierarchyChanges_ and delivered once the outermost WithCacheLock call
 * on that thread has returned. OpenEntry turns an entry id into a record id and passes it to a
 * process-wide opener, which Create installs unless SetObjectOpener has set one already.
 */
#include "mapi/tsrxp32/store/MsgStore.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

#include "mapi/Log.h"
#include "mapi/Version.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/host/PropBag.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/Folder.h"
#include "mapi/tsrxp32/store/HierarchyChanges.h"
#include "mapi/tsrxp32/store/MSLogon.h"
#include "mapi/tsrxp32/store/OpenStores.h"
#include "mapi/tsrxp32/store/OpenTables.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "mapi/tsrxp32/store/Watch.h"
#include "platform/FileTime.h"

namespace tsrx {

namespace {

// Values written into PR_FOLDER_TYPE: the root record gets the root type, folders made by
// CreateFolderRecord get the generic type unless extra overrides it, and Search Root gets the
// search type.
constexpr ULONG FOLDER_ROOT = 0;
constexpr ULONG FOLDER_GENERIC = 1;
constexpr ULONG FOLDER_SEARCH = 2;
// The base of PR_STORE_SUPPORT_MASK; ComputedProps adds either the Unicode bit or the ANSI bit to
// it, and the submit bit for the main store.
constexpr ULONG kStoreSupportBase = 0x377D;
constexpr ULONG STORE_UNICODE_OK = 0x40000, STORE_ANSI_OK = 0x20000, STORE_SUBMIT_OK = 0x80;
// StoreErrorText cuts the session's own error text to this many characters.
constexpr size_t kMaxSessionText = 260;

// One opener shared by every store in the process; it is atomic because Create may install the
// default while another thread's OpenEntry reads it.
std::atomic<CMsgStore::ObjectOpener> g_opener{nullptr};

// The value points into bytes, which must outlive the value and must not be changed in size while
// the value is in use.
SPropValue Binary(ULONG tag, const std::string& bytes)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin.cb = static_cast<ULONG>(bytes.size());
    v.Value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return v;
}
SPropValue Long(ULONG tag, ULONG value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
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
// As with Text, the value points into text, which must outlive it.
SPropValue WideText(ULONG tag, const char16_t* text)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<char16_t*>(text);
    return v;
}

// One value of a profile section as text; empty when absent.
std::string SectionText(IProfSect* section, ULONG tag)
{
    LPSPropValue value = nullptr;
    // A null section, a failed read and a null value all give an empty string, so a caller can't
    // tell an absent value from an empty one.
    if (!section || !SUCCEEDED(HrGetOneProp(section, tag, &value)) || !value) return {};
    // owner takes the buffer HrGetOneProp returned; the return value is built before owner is
    // destroyed, so the text is copied out first.
    host::MapiPtr<SPropValue> owner(value);
    return value->Value.lpszA ? value->Value.lpszA : "";
}
std::string SectionBinary(IProfSect* section, ULONG tag)
{
    LPSPropValue value = nullptr;
    if (!section || !SUCCEEDED(HrGetOneProp(section, tag, &value)) || !value) return {};
    host::MapiPtr<SPropValue> owner(value);
    // The bytes are copied by count, so zero bytes inside the value are kept.
    return std::string(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
}

// A notification key holding the bytes of key; the buffer owns it.
std::unique_ptr<uint8_t[]> MakeNotifKey(const std::string& key)
{
    // CbNewNOTIFKEY sizes the header plus key.size() bytes; the count is copied up to ab's offset
    // and the key bytes after it, so the key may be longer than ab's declared size.
    std::unique_ptr<uint8_t[]> raw(new uint8_t[CbNewNOTIFKEY(key.size())]);
    NOTIFKEY header{static_cast<ULONG>(key.size()), {0}};
    std::memcpy(raw.get(), &header, offsetof(NOTIFKEY, ab));
    std::memcpy(raw.get() + offsetof(NOTIFKEY, ab), key.data(), key.size());
    return raw;
}

}  // namespace

// Network and extended errors prefer the session's own text, cut to kMaxSessionText; any other
// code, a null session or an empty session text fall back to the generic text for hr.
std::string StoreErrorText(HRESULT hr, const CImapXP* session)
{
    if ((hr == MAPI_E_NETWORK_ERROR || hr == MAPI_E_EXTENDED_ERROR) && session) {
        std::string text = session->ErrorText();
        if (!text.empty()) return text.substr(0, kMaxSessionText);
    }
    return host::MapiErrorText(hr);
}

// Affects OpenEntry on every store in the process, including stores that already exist.
void CMsgStore::SetObjectOpener(ObjectOpener opener) { g_opener = opener; }

HRESULT CMsgStore::Create(CMsgStore** store)
{
    if (!store) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *store = new (std::nothrow) CMsgStore();
    if (!*store) return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
    // Folders open through the folder code unless another opener is set.
    ObjectOpener none = nullptr;
    // compare_exchange_strong installs OpenStoreObject only while no opener is set, so an opener
    // given earlier to SetObjectOpener survives every later Create.
    g_opener.compare_exchange_strong(none, &OpenStoreObject);
    return S_OK;
}

CMsgStore::CMsgStore()
    : watches_(std::make_unique<CWatchMap>()), contentsTables_(std::make_unique<COpenTableList>()),
      hierarchyTables_(std::make_unique<COpenTableList>()),
      hierarchyChanges_(std::make_unique<CHierarchyChanges>())
{
    // Counts live objects across the process; the destructor takes the count back down.
    ++host::g_liveObjects;
}
CMsgStore::~CMsgStore()
{
    // The cache closes before the session is handed to another thread or dropped along with the
    // members.
    cache_.Close();
    // A session ends by joining its threads: one of them letting the last
    // store go hands the session to a thread of its own to end it.
    if (sessionHolder_ && sessionHolder_->OnOwnThread() && sessionHolder_.use_count() == 1)
        std::thread([session = std::move(sessionHolder_)]() mutable { session.reset(); }).detach();
    --host::g_liveObjects;
}

void CMsgStore::Destroy()
{
    // The guard is built and dropped within one statement, so deletion only begins after it has
    // been acquired on the session.
    if (session_) CImapGuard wait(*session_);
    delete this;
}

HRESULT CMsgStore::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *ppv = nullptr;
    // Every interface that IsInterface accepts gets the same IMsgStore pointer, with one reference
    // added.
    if (!IsInterface(riid))
        return TSRX_FAIL(MAPI_E_INTERFACE_NOT_SUPPORTED, "interface not supported");
    AddRef();
    *ppv = static_cast<IMsgStore*>(this);
    return S_OK;
}

ULONG CMsgStore::AddRef() { return ++refs_; }

// Release doesn't touch refs_ here; the whole release goes to ReleaseOpenStore with this store.
ULONG CMsgStore::Release() { return ReleaseOpenStore(this); }

void CMsgStore::SetIdentity(StoreIdentity identity)
{
    std::lock_guard<std::mutex> guard(identityLock_);
    identity_ = std::move(identity);
}

// Returns a copy taken under identityLock_, which is separate from lock_, so it can be read
// without holding the cache lock.
StoreIdentity CMsgStore::Identity() const
{
    std::lock_guard<std::mutex> guard(identityLock_);
    return identity_;
}

HRESULT CMsgStore::ReceiptProps(ULONG* count, LPSPropValue* props) const
{
    if (!count || !props) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    StoreIdentity id = Identity();
    // The search key gets a trailing NUL that becomes part of the binary value: a 10-byte key is
    // stored as 11 bytes.
    std::string key = id.searchKey;
    key.push_back('\0');
    // Every value points into id or key, which live until ScDupPropset has copied them.
    SPropValue values[] = {
        Binary(PR_RECEIVED_BY_ENTRYID, id.entryId),
        Binary(0x00430102 /* PR_RCVD_REPRESENTING_ENTRYID */, id.entryId),
        Text(0x0075001E /* PR_RECEIVED_BY_ADDRTYPE */, "SMTP"),
        Text(0x0077001E /* PR_RCVD_REPRESENTING_ADDRTYPE */, "SMTP"),
        Text(PR_RECEIVED_BY_EMAIL_ADDRESS, id.address.c_str()),
        Text(0x0078001E /* PR_RCVD_REPRESENTING_EMAIL_ADDRESS */, id.address.c_str()),
        Binary(0x00510102 /* PR_RECEIVED_BY_SEARCH_KEY */, key),
        Binary(0x00520102 /* PR_RCVD_REPRESENTING_SEARCH_KEY */, key),
        Text(PR_RECEIVED_BY_NAME, id.displayName.c_str()),
        Text(0x0044001E /* PR_RCVD_REPRESENTING_NAME */, id.displayName.c_str()),
    };
    *count = 0;
    // ScDupPropset copies all ten values into one block from the store's allocator; *count stays 0
    // unless that copy succeeds.
    HRESULT hr = ScDupPropset(static_cast<int>(std::size(values)), values, memory_.allocate, props);
    if (TSRX_FAILED(hr)) return hr;
    *count = static_cast<ULONG>(std::size(values));
    return S_OK;
}

// Built from the provider UID and the record id alone, so the same record always gives the same
// bytes for this store.
std::string CMsgStore::EntryIdOf(uint64_t id) const { return MakeObjectEntryId(Uid(), id); }

HRESULT CMsgStore::Init(IMAPISupport* support, IMalloc* malloc, ULONG_PTR, const std::string& path,
                        const std::string& profileName)
{
    if (!support) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "the store needs a support object");
    // lock_ is held for the whole of Init, and the cross-process mutex is taken inside it.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Deciding whether the cache is new, creating it and telling the
    // profile is one step for every store of every process: two logons
    // racing to create one cache would empty it under each other.
    platform::CNamedMutex& files = GlobalStreamDatabaseMutex();
    HRESULT hr = files.Lock();
    if (TSRX_FAILED(hr)) return hr;
    // Releases the named mutex on every return below, failures included.
    struct Unlock {
        platform::CNamedMutex& m;
        ~Unlock() { m.Unlock(); }
    } unlock{files};
    profileName_ = profileName;
    // The profile section is opened once and kept in own_, so a second Init reuses it; a null UID
    // asks for the provider's own section.
    if (!own_ && TSRX_FAILED(hr = support->OpenProfileSection(
                                 nullptr, MAPI_MODIFY, reinterpret_cast<LPPROFSECT*>(own_.Out()))))
        return hr;
    // Empty until Init writes the record key below, so an empty value marks a profile that has
    // never held this store.
    std::string recordKey = SectionBinary(own_.Get(), PR_RECORD_KEY);
    // A profile that never saw this store starts with an empty cache,
    // unless it is a temporary section that cannot remember the store.
    bool recreate = recordKey.empty() && !(resourceFlags_ & 0x80);
    bool isNew = false;
    // Open reports through isNew whether the records still have to be laid out.
    if (TSRX_FAILED(hr = cache_.Open(path, recreate, isNew))) return hr;
    // Set before CreateRecords, which asks it for a new UID.
    support_ = host::ComPtr<IMAPISupport>(support, true);
    // A failed layout closes the cache before returning; the same happens for each later failure
    // in Init.
    if (isNew && TSRX_FAILED(hr = CreateRecords())) {
        cache_.Close();
        return hr;
    }
    // The store record's entry id; Notify sends every event under it and Advise subscribes under
    // it when no entry id is given.
    template_ = MakeObjectEntryId(Uid(), cache_.StoreRecord());
    // An entry id saved in the profile wins; otherwise one is built from account_ and wrapped by
    // MAPI, and the wrapped bytes are copied before MAPIFreeBuffer frees them.
    std::string stored = SectionBinary(own_.Get(), PR_STORE_ENTRYID);
    if (!stored.empty()) {
        storeEntryId_ = stored;
    } else {
        std::string inner = MakeStoreEntryId(account_);
        ULONG cb = 0;
        LPENTRYID wrapped = nullptr;
        hr = support->WrapStoreEntryID(static_cast<ULONG>(inner.size()),
                                       reinterpret_cast<LPENTRYID>(inner.data()), &cb, &wrapped);
        if (TSRX_FAILED(hr)) {
            cache_.Close();
            return hr;
        }
        storeEntryId_.assign(reinterpret_cast<const char*>(wrapped), cb);
        MAPIFreeBuffer(wrapped);
    }
    std::string uid(UidBytes(Uid()));
    // A 16-byte record key that differs from this cache's UID means the profile last saw another
    // cache; only the main store then resets the client state, and an empty key never triggers it.
    if (recordKey.size() == 16 && recordKey != uid && IsMainStore() &&
        TSRX_FAILED(hr = ResetClientProfileState())) {
        cache_.Close();
        return hr;
    }
    // The record key and both entry ids are written on every Init, then the profile is saved and
    // the provider UID registered.
    SPropValue values[] = {Binary(PR_RECORD_KEY, uid), Binary(PR_ENTRYID, storeEntryId_),
                           Binary(PR_STORE_ENTRYID, storeEntryId_)};
    if (TSRX_FAILED(hr = own_->SetProps(3, values, nullptr)) ||
        TSRX_FAILED(hr = support->ModifyProfile(0)) ||
        TSRX_FAILED(hr = support->SetProviderUID(const_cast<MAPIUID*>(&Uid()), 0))) {
        cache_.Close();
        return hr;
    }
    // A null malloc leaves malloc_ as it was.
    if (malloc) malloc_ = host::ComPtr<IMalloc>(malloc, true);
    return S_OK;
}

HRESULT CMsgStore::ResetClientProfileState()
{
    // The profile remembers another cache than this one: the mail client's
    // state kept in the profile is stale. The values its registry form
    // would get are set in the profile sections themselves; its files of
    // cached names and forms have no counterpart here.
    constexpr MAPIUID kClientSection = {{0x0A, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    constexpr MAPIUID kGlobalSection = {{0x92, 0x07, 0xF3, 0xE0, 0xA3, 0xB1, 0x10, 0x19, 0x90, 0x8B,
                                         0x08, 0x00, 0x2B, 0x2A, 0x56, 0xC2}};
    constexpr ULONG PR_CLIENT_CACHED_STATE = 0x0340000B;
    constexpr ULONG PR_CLIENT_AB_CACHE = 0x66201102;
    host::ComPtr<IProfSect> client;
    HRESULT hr = support_->OpenProfileSection(const_cast<MAPIUID*>(&kClientSection), MAPI_MODIFY,
                                              reinterpret_cast<LPPROFSECT*>(client.Out()));
    // Failing to open the client section fails the whole reset; failing to open the global section
    // or one address book section only skips that part.
    if (TSRX_FAILED(hr)) return hr;
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_CLIENT_CACHED_STATE;
    values[0].Value.b = FALSE;
    values[1] = Long(PR_TSRX_STATE, 2);
    if (TSRX_FAILED(hr = client->SetProps(2, values, nullptr))) return hr;
    host::ComPtr<IProfSect> global;
    if (SUCCEEDED(support_->OpenProfileSection(const_cast<MAPIUID*>(&kGlobalSection), 0,
                                               reinterpret_cast<LPPROFSECT*>(global.Out())))) {
        std::string books = SectionBinary(global.Get(), PR_AB_PROVIDERS);
        // PR_AB_PROVIDERS holds 16-byte UIDs back to back, and a partial UID at the end is
        // ignored: 40 bytes give UIDs at offsets 0 and 16, and the last 8 are skipped.
        for (size_t at = 0; at + 16 <= books.size(); at += 16) {
            MAPIUID uid{};
            std::memcpy(uid.ab, books.data() + at, 16);
            host::ComPtr<IProfSect> book;
            if (!SUCCEEDED(support_->OpenProfileSection(&uid, MAPI_MODIFY,
                                                        reinterpret_cast<LPPROFSECT*>(book.Out()))))
                continue;
            SizedSPropTagArray<1> tags{1, {PR_CLIENT_AB_CACHE}};
            // Each address book section loses that one property; the result of the deletion
            // doesn't change the outcome.
            book->DeleteProps(tags.get(), nullptr);
        }
    }
    // The message comes before the profile is saved, and the result of the save is what the method
    // returns.
    ShowRestartMessageOnce();
    return support_->ModifyProfile(0);
}

HRESULT CMsgStore::CreateRecords()
{
    // Everything the store needs from the profile is read before anything
    // is written, so a profile that lacks it leaves no half-made store.
    std::string provider = SectionBinary(own_.Get(), PR_MDB_PROVIDER);
    std::string account = SectionText(own_.Get(), PR_ACCOUNT);
    if (provider.empty() || account.empty())
        return TSRX_FAIL(MAPI_E_UNCONFIGURED, "the profile names no store provider or account");
    // A new UID for each new cache, taken from the support object.
    MAPIUID uid{};
    HRESULT hr = support_->NewUID(&uid);
    if (TSRX_FAILED(hr)) return hr;
    // Every byte of the settings record is zero except the two set below.
    uint8_t settings[kSettingsRecordSize] = {};
    settings[4] = 1;
    settings[6] = 0x50;
    if (TSRX_FAILED(hr = cache_.CreateStore(uid, settings))) return hr;
    // The profile's display name becomes the account name.
    SPropValue name = Text(PR_DISPLAY_NAME, account.c_str());
    if (TSRX_FAILED(hr = own_->SetProps(1, &name, nullptr))) return hr;

    // The root record is written directly with an empty display name and the root folder type.
    uint64_t root = RootFolder();
    SPropValue rootProps[] = {WideText(0x3001001F, u""), Long(PR_FOLDER_TYPE, FOLDER_ROOT)};
    if (TSRX_FAILED(hr = cache_.WriteProps(root, 2, rootProps))) return hr;
    // Stay 0 when no folder is made; inbox and outbox stay 0 for a store other than the main one.
    uint64_t subtree = 0, finder = 0, deferred = 0, inbox = 0, outbox = 0;
    // The subtree's mailbox is a tilde plus the account, so an account acct gives ~acct, and the
    // inbox below it gets ~acct/INBOX.
    if (TSRX_FAILED(
            hr = CreateFolderRecord(root, u"IPM Subtree", "~" + account, 0, nullptr, subtree)))
        return hr;
    SPropValue search = Long(PR_FOLDER_TYPE, FOLDER_SEARCH);
    if (TSRX_FAILED(hr = CreateFolderRecord(root, u"Search Root", "", 1, &search, finder)) ||
        TSRX_FAILED(hr = CreateFolderRecord(root, u"Deferred Action", "", 0, nullptr, deferred)))
        return hr;
    // Reserving five entries means emplace_back never reallocates ids, so the binary values in
    // special keep pointing at live string data.
    std::vector<SPropValue> special;
    std::vector<std::string> ids;
    ids.reserve(5);
    if (IsMainStore()) {
        SPropValue mark = Long(PR_TSRX_INBOX_MARK, 2);
        if (TSRX_FAILED(hr = CreateFolderRecord(subtree, u"Inbox", "~" + account + "/INBOX", 1,
                                                &mark, inbox)) ||
            TSRX_FAILED(hr = CreateFolderRecord(subtree, u"Outbox", "", 0, nullptr, outbox)))
            return hr;
        special.push_back(Binary(PR_IPM_OUTBOX_ENTRYID, ids.emplace_back(EntryIdOf(outbox))));
    }
    // The folder mask differs between the main store and other stores.
    special.push_back(Long(PR_VALID_FOLDER_MASK, IsMainStore() ? 0x8F : 0x89));
    special.push_back(Binary(PR_IPM_SUBTREE_ENTRYID, ids.emplace_back(EntryIdOf(subtree))));
    special.push_back(Binary(PR_FINDER_ENTRYID, ids.emplace_back(EntryIdOf(finder))));
    special.push_back(Binary(PR_TSRX_DEFERRED_ACTION, ids.emplace_back(EntryIdOf(deferred))));
    // The root gets the folder entry ids first; the same list, extended with provider, account and
    // display name, is then written to the store record, so both records hold the ids.
    if (TSRX_FAILED(
            hr = cache_.MergeProps(root, static_cast<ULONG>(special.size()), special.data())))
        return hr;
    special.push_back(Binary(PR_MDB_PROVIDER, provider));
    special.push_back(Text(PR_ACCOUNT, account.c_str()));
    special.push_back(Text(PR_DISPLAY_NAME, account.c_str()));
    if (TSRX_FAILED(hr = cache_.WriteProps(cache_.StoreRecord(), static_cast<ULONG>(special.size()),
                                           special.data())))
        return hr;
    // Only the main store routes the empty message class and IPM to Inbox.
    if (IsMainStore()) {
        std::string inboxId = EntryIdOf(inbox);
        for (const char* cls : {"", "IPM"})
            if (TSRX_FAILED(hr = SetReceiveFolder(const_cast<char*>(cls), 0,
                                                  static_cast<ULONG>(inboxId.size()),
                                                  reinterpret_cast<LPENTRYID>(inboxId.data()))))
                return hr;
    }
    return S_OK;
}

HRESULT CMsgStore::CreateFolderRecord(uint64_t parent, const std::u16string& name,
                                      const std::string& mailbox, ULONG extraCount,
                                      const SPropValue* extra, uint64_t& id)
{
    // The display name and generic type come first so that extra can override them: Search Root
    // passes PR_FOLDER_TYPE with the search type and so ends up as a search folder.
    std::vector<SPropValue> props = {WideText(0x3001001F, name.c_str()),
                                     Long(PR_FOLDER_TYPE, FOLDER_GENERIC)};
    if (!mailbox.empty()) props.push_back(Text(PR_IMAP_MAILBOX, mailbox.c_str()));
    for (ULONG i = 0; i < extraCount; ++i)
        props.push_back(extra[i]);
    // Later values of an id replace earlier ones when the record is merged.
    HRESULT hr = cache_.CreateObject(kFolderRecordType, parent, 0, nullptr, id);
    if (TSRX_FAILED(hr)) return hr;
    // If the properties can't be merged, the new record is deleted so that no unnamed folder is
    // left behind.
    if (TSRX_FAILED(hr = cache_.MergeProps(id, static_cast<ULONG>(props.size()), props.data()))) {
        cache_.DeleteObject(id);
        return hr;
    }
    return S_OK;
}

HRESULT CMsgStore::FindChildFolder(uint64_t parent, const std::u16string& name, uint64_t& id)
{
    std::vector<uint64_t> children;
    HRESULT hr = cache_.Children(parent, kFolderRecordType, children);
    if (TSRX_FAILED(hr)) return hr;
    // Names are compared after FoldWide is applied to each UTF-16 unit, on both sides alike.
    auto fold = [](std::u16string s) {
        for (char16_t& c : s)
            c = host::FoldWide(c);
        return s;
    };
    std::u16string wanted = fold(name);
    // The first match in the order Children gives wins; a failed read on any child ends the search
    // with that error.
    for (uint64_t child : children) {
        PropArray props;
        if (TSRX_FAILED(hr = cache_.ReadProps(child, props))) return hr;
        const SPropValue* shown = props.Find(0x3001001F);
        if (shown && shown->Value.lpszW && fold(shown->Value.lpszW) == wanted) {
            id = child;
            return S_OK;
        }
    }
    return TSRX_FAIL(MAPI_E_NOT_FOUND, "no folder of that name");
}

HRESULT CMsgStore::ObjectProps(uint64_t id, PropArray& props)
{
    return cache_.ReadProps(id, props);
}

HRESULT CMsgStore::SetSyncKey(uint64_t id, const std::string& key)
{
    PropArray props;
    HRESULT hr = ObjectProps(id, props);
    if (TSRX_FAILED(hr)) return hr;
    const SPropValue* old = props.Find(PR_IMAP_SYNC_KEY);
    // An unchanged key isn't written again; a changed one is written without a notification.
    if (old && old->Value.lpszA && key == old->Value.lpszA) return S_OK;
    SPropValue v{};
    v.ulPropTag = PR_IMAP_SYNC_KEY;
    v.Value.lpszA = const_cast<char*>(key.c_str());
    return SetObjectProps(id, 1, &v, false);
}

HRESULT CMsgStore::WithCacheLock(const std::function<HRESULT()>& work)
{
    HRESULT hr = S_OK;
    bool outermost = false;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // cacheLockDepth_ counts nested calls on this thread, since lock_ is recursive; only the
        // outermost call records and clears cacheLockHolder_, which Notify checks.
        outermost = cacheLockDepth_++ == 0;
        if (outermost) cacheLockHolder_ = std::this_thread::get_id();
        hr = cache_.WithLock(work);
        if (--cacheLockDepth_ == 0) cacheLockHolder_ = std::thread::id();
    }
    // Queued folder changes are delivered after lock_ is released and only by the outermost call:
    // a call nested two deep returns without delivering.
    if (outermost) hierarchyChanges_->Deliver(*this);
    return hr;
}

HRESULT CMsgStore::SetObjectProps(uint64_t id, ULONG count, const SPropValue* props, bool notify)
{
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // lock_ covers only the merge; the notification is sent after lock_ is released.
        if (TSRX_FAILED(hr = cache_.MergeProps(id, count, props))) return hr;
    }
    if (!notify) return S_OK;
    uint16_t type = 0;
    uint64_t parent = 0;
    if (TSRX_FAILED(hr = cache_.ObjectInfo(id, type, parent))) return hr;
    std::vector<ULONG> tags;
    for (ULONG i = 0; i < count; ++i)
        tags.push_back(props[i].ulPropTag);
    // The store record is reported as MAPI_STORE with no parent; any other record passes its
    // record type as the object type, along with its parent record.
    ULONG objectType = id == cache_.StoreRecord() ? MAPI_STORE : type;
    return Notify(fnevObjectModified, objectType, id, objectType == MAPI_STORE ? 0 : parent, tags);
}

HRESULT CMsgStore::NotifyBatch(const std::string& key, ULONG count, NOTIFICATION* notifications)
{
    // With no support object, notifications are dropped and success is reported.
    if (!support_) return S_OK;
    std::unique_ptr<uint8_t[]> raw = MakeNotifKey(key);
    auto* k = reinterpret_cast<NOTIFKEY*>(raw.get());
    for (ULONG done = 0; done < count;) {
        // At most 256 go to each Notify call, so 600 are sent as 256, 256 and 88; the first
        // failure stops the rest.
        ULONG chunk = std::min<ULONG>(count - done, 256);
        ULONG flags = 0;
        HRESULT hr = support_->Notify(k, chunk, notifications + done, &flags);
        if (TSRX_FAILED(hr)) return hr;
        done += chunk;
    }
    return S_OK;
}

HRESULT CMsgStore::Notify(ULONG event, ULONG objectType, uint64_t id, uint64_t parent,
                          const std::vector<ULONG>& tags, uint64_t oldId, uint64_t oldParent)
{
    // A table opened after the change reads the tree as it is then.
    if (objectType == MAPI_FOLDER && !hierarchyTables_->Empty()) {
        // Folder events are queued only while some hierarchy table is open; they are delivered at
        // once unless this thread is inside WithCacheLock, whose outermost call delivers them.
        hierarchyChanges_->Add(*this, event, id, parent, oldParent);
        if (cacheLockHolder_.load() != std::this_thread::get_id())
            hierarchyChanges_->Deliver(*this);
    }
    // A zero id for the parent, the old object or the old parent means none, so that field gets
    // size zero and a null pointer.
    std::string entry = EntryIdOf(id), parentEntry = parent ? EntryIdOf(parent) : std::string();
    std::string old = oldId ? EntryIdOf(oldId) : std::string();
    std::string oldParentEntry = oldParent ? EntryIdOf(oldParent) : std::string();
    host::MapiPtr<SPropTagArray> tagArray;
    if (!tags.empty()) {
        LPSPropTagArray t = nullptr;
        HRESULT hr = host::NewTagArray(tags, &t);
        if (TSRX_FAILED(hr)) return hr;
        tagArray.reset(t);
    }
    auto bytes = [](std::string& s) { return reinterpret_cast<LPENTRYID>(s.data()); };
    NOTIFICATION n{};
    n.ulEventType = event;
    n.info.obj.cbEntryID = static_cast<ULONG>(entry.size());
    n.info.obj.lpEntryID = bytes(entry);
    n.info.obj.ulObjType = objectType;
    n.info.obj.cbParentID = static_cast<ULONG>(parentEntry.size());
    n.info.obj.lpParentID = parentEntry.empty() ? nullptr : bytes(parentEntry);
    n.info.obj.cbOldID = static_cast<ULONG>(old.size());
    n.info.obj.lpOldID = old.empty() ? nullptr : bytes(old);
    n.info.obj.cbOldParentID = static_cast<ULONG>(oldParentEntry.size());
    n.info.obj.lpOldParentID = oldParentEntry.empty() ? nullptr : bytes(oldParentEntry);
    n.info.obj.lpPropTagArray = tagArray.get();
    // Each event goes first to store-wide subscribers under template_, then to the object's own
    // subscribers under its entry id.
    HRESULT hr = NotifyBatch(template_, 1, &n);
    if (TSRX_FAILED(hr)) return hr;
    // An event on the store itself has the store's key already: subscribers
    // would hear it twice.
    if (entry == template_) return S_OK;
    return NotifyBatch(entry, 1, &n);
}

HRESULT CMsgStore::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError)
{
    return host::BuildMapiErrorWithText(StoreErrorText(hResult, session_), ulFlags, lppMAPIError);
}

// SetProps already merges store properties into the cache, so nothing is left to save.
HRESULT CMsgStore::SaveChanges(ULONG) { return S_OK; }

HRESULT CMsgStore::ComputedProps(std::vector<SPropValue>& values, void* chain)
{
    // Each copy lives in chain, so it is freed along with the caller's chain; a failed allocation
    // drops that one property instead of failing the call.
    auto keep = [&](const std::string& bytes, ULONG tag) {
        BYTE* copy = nullptr;
        if (TSRX_FAILED(host::MapiAlloc(bytes.size() + 1, chain, &copy))) return;
        std::memcpy(copy, bytes.data(), bytes.size());
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.bin = SBinary{static_cast<ULONG>(bytes.size()), copy};
        values.push_back(v);
    };
    auto keepText = [&](const std::string& text, ULONG tag) {
        char* copy = nullptr;
        if (TSRX_FAILED(host::MapiAlloc(text.size() + 1, chain, &copy))) return;
        std::memcpy(copy, text.c_str(), text.size() + 1);
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszA = copy;
        values.push_back(v);
    };
    // The same UID bytes serve as mapping signature and both record keys; the store's entry id is
    // both PR_ENTRYID and PR_STORE_ENTRYID, and the parent is the root folder.
    std::string uid(UidBytes(Uid()));
    keep(storeEntryId_, PR_STORE_ENTRYID);
    keep(uid, PR_MAPPING_SIGNATURE);
    keep(storeEntryId_, PR_ENTRYID);
    keep(EntryIdOf(RootFolder()), PR_PARENT_ENTRYID);
    keep(uid, PR_STORE_RECORD_KEY);
    keep(uid, PR_RECORD_KEY);
    keep(ObjectRecordKey(cache_.StoreRecord()), PR_INSTANCE_KEY);
    SPropValue modified{};
    modified.ulPropTag = PR_LAST_MODIFICATION_TIME;
    uint64_t time = 0;
    // The modification time is added only when the cache can report one.
    if (SUCCEEDED(cache_.ModifiedTime(cache_.StoreRecord(), time))) {
        modified.Value.ft = platform::UInt64ToFileTime(time);
        values.push_back(modified);
    }
    values.push_back(Long(PR_OBJECT_TYPE, MAPI_STORE));
    ULONG mask = kStoreSupportBase;
    // The client's major version is read from the high 16 bits: 0x000C0000 shifted right by 16 is
    // 12, which gets the Unicode bit, and anything lower gets the ANSI bit.
    mask |= (GetClientVersion() >> 16) >= 12 ? STORE_UNICODE_OK : STORE_ANSI_OK;
    if (IsMainStore()) mask |= STORE_SUBMIT_OK;
    values.push_back(Long(PR_STORE_SUPPORT_MASK, mask));
    values.push_back(Long(PR_ACCESS_LEVEL, 1));
    values.push_back(Long(PR_DISPLAY_TYPE, 0x01000000));
    values.push_back(Long(PR_STATUS, 0));
    values.push_back(Long(PR_RIGHTS, 0x1FB));
    SPropValue no{};
    no.ulPropTag = PR_TSRX_661D;
    no.Value.b = FALSE;
    values.push_back(no);
    // Who the user is: the default account's store, else this one.
    StoreIdentity user;
    if (!DefaultAccountIdentity(user)) user = Identity();
    keep(user.entryId, PR_USER_ENTRYID);
    keepText(user.displayName, PR_TSRX_USER_NAME);
    return S_OK;
}

HRESULT CMsgStore::StoreValues(std::vector<SPropValue>& values, void* chain)
{
    PropArray stored;
    HRESULT hr = cache_.ReadProps(cache_.StoreRecord(), stored);
    if (TSRX_FAILED(hr)) return hr;
    // Stored values are copied into chain first and the computed ones are appended after them.
    for (ULONG i = 0; i < stored.count; ++i) {
        SPropValue copy{};
        if (TSRX_FAILED(hr = PropCopyMore(&copy, &stored.props.get()[i], MAPIAllocateMore, chain)))
            return hr;
        values.push_back(copy);
    }
    return ComputedProps(values, chain);
}

HRESULT CMsgStore::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                            LPSPropValue* lppPropArray)
{
    if (!lpcValues || !lppPropArray)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // chain is a one-byte root that every copied value hangs off; owner frees it on return, so
    // whatever GetProps hands back must not point into it.
    void* chain = nullptr;
    HRESULT hr = host::MapiAlloc(1, nullptr, &chain);
    if (TSRX_FAILED(hr)) return hr;
    host::MapiPtr<void> owner(chain);
    std::vector<SPropValue> values;
    if (TSRX_FAILED(hr = StoreValues(values, chain))) return hr;
    host::CPropBag bag;
    for (const SPropValue& v : values)
        if (TSRX_FAILED(hr = bag.Put(v))) return hr;
    return bag.GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
}

HRESULT CMsgStore::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray)
{
    if (!lppPropTagArray) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Same pattern as GetProps: stored and computed values both go into one bag, so their tags are
    // listed together.
    void* chain = nullptr;
    HRESULT hr = host::MapiAlloc(1, nullptr, &chain);
    if (TSRX_FAILED(hr)) return hr;
    host::MapiPtr<void> owner(chain);
    std::vector<SPropValue> values;
    if (TSRX_FAILED(hr = StoreValues(values, chain))) return hr;
    host::CPropBag bag;
    for (const SPropValue& v : values)
        if (TSRX_FAILED(hr = bag.Put(v))) return hr;
    return bag.GetPropList(ulFlags, lppPropTagArray);
}

HRESULT CMsgStore::OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN* lppUnk)
{
    if (lppUnk) *lppUnk = nullptr;
    return TSRX_FAIL(MAPI_E_NO_SUPPORT, "the store has no property objects");
}

HRESULT CMsgStore::SetProps(ULONG cValues, LPSPropValue lpPropArray,
                            LPSPropProblemArray* lppProblems)
{
    if (cValues && !lpPropArray) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    if (lppProblems) *lppProblems = nullptr;
    std::vector<SPropValue> kept;
    std::vector<SPropProblem> problems;
    for (ULONG i = 0; i < cValues; ++i) {
        ULONG type = PROP_TYPE(lpPropArray[i].ulPropTag);
        // PT_ERROR and PT_OBJECT values are skipped without a problem entry.
        if (type == PT_ERROR || type == PT_OBJECT) continue;
        // With resourceFlags_ at 64 or more, the subtree entry id is refused as computed and
        // listed as a problem, while the other values are still written.
        if (PROP_ID(lpPropArray[i].ulPropTag) == PROP_ID(PR_IPM_SUBTREE_ENTRYID) &&
            resourceFlags_ >= 64) {
            problems.push_back(SPropProblem{i, lpPropArray[i].ulPropTag, MAPI_E_COMPUTED});
            continue;
        }
        kept.push_back(lpPropArray[i]);
    }
    HRESULT hr = S_OK;
    // The kept values are written with a notification; problems are returned only when the caller
    // asked for them and at least one was found.
    if (!kept.empty() &&
        TSRX_FAILED(hr = SetObjectProps(cache_.StoreRecord(), static_cast<ULONG>(kept.size()),
                                        kept.data(), true)))
        return hr;
    if (lppProblems && !problems.empty()) return host::MakeProblems(problems, lppProblems);
    return S_OK;
}

HRESULT CMsgStore::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems)
{
    if (!lpPropTagArray) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    if (lppProblems) *lppProblems = nullptr;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Removes from the store record directly, without a notification, and never fills lppProblems.
    return cache_.RemoveProps(cache_.StoreRecord(), *lpPropTagArray);
}

HRESULT CMsgStore::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                          ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                          LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems)
{
    if (!support_) return TSRX_FAIL(MAPI_E_NO_SUPPORT, "the store has no support object");
    // Copying is left to the support object, with this store as the source.
    return support_->DoCopyTo(&IID_IMsgStore, static_cast<IMsgStore*>(this), ciidExclude,
                              rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface,
                              lpDestObj, ulFlags, lppProblems);
}

HRESULT CMsgStore::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                             LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                             ULONG ulFlags, LPSPropProblemArray* lppProblems)
{
    if (!support_) return TSRX_FAIL(MAPI_E_NO_SUPPORT, "the store has no support object");
    return support_->DoCopyProps(&IID_IMsgStore, static_cast<IMsgStore*>(this), lpIncludeProps,
                                 ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags,
                                 lppProblems);
}

HRESULT CMsgStore::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                          LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection)
{
    if (!lpAdviseSink || !lpulConnection)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // A non-empty entry id must be exactly kObjectEntryIdSize bytes; an empty one subscribes to
    // the whole store under template_.
    if (cbEntryID && (cbEntryID != kObjectEntryIdSize || !lpEntryID))
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "advice needs a 32-byte entry identifier");
    if (!support_) return TSRX_FAIL(MAPI_E_NO_SUPPORT, "the store has no support object");
    std::string key =
        cbEntryID ? std::string(reinterpret_cast<const char*>(lpEntryID), cbEntryID) : template_;
    std::unique_ptr<uint8_t[]> raw = MakeNotifKey(key);
    auto* k = reinterpret_cast<NOTIFKEY*>(raw.get());
    // Subscribe runs under the notification lock, which Unadvise and NotifyNewMail take as well.
    std::lock_guard<std::recursive_mutex> guard(NotificationLock());
    return support_->Subscribe(k, ulEventMask, 0, lpAdviseSink, lpulConnection);
}

HRESULT CMsgStore::Unadvise(ULONG ulConnection)
{
    if (!support_) return TSRX_FAIL(MAPI_E_NO_SUPPORT, "the store has no support object");
    std::lock_guard<std::recursive_mutex> guard(NotificationLock());
    return support_->Unsubscribe(ulConnection);
}

HRESULT CMsgStore::CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                                   ULONG* lpulResult)
{
    if (!lpulResult) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    uint64_t a = 0, b = 0;
    // Both ids must parse as this store's; then equality is a byte comparison of
    // kObjectEntryIdSize bytes, which gives 1 or 0.
    if (!ParseObjectEntryId(Uid(), id1, cb1, a) || !ParseObjectEntryId(Uid(), id2, cb2, b))
        return TSRX_FAIL(MAPI_E_UNKNOWN_ENTRYID, "an entry identifier of another store");
    *lpulResult = std::memcmp(id1, id2, kObjectEntryIdSize) == 0;
    return S_OK;
}

HRESULT CMsgStore::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                             ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk)
{
    if (!lpulObjType || !lppUnk) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppUnk = nullptr;
    // An empty entry id opens the root folder.
    uint64_t id = RootFolder();
    if (cbEntryID && !ParseObjectEntryId(Uid(), lpEntryID, cbEntryID, id))
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "not an entry identifier of this store");
    uint16_t type = 0;
    uint64_t parent = 0;
    HRESULT hr = cache_.ObjectInfo(id, type, parent);
    // Unknown ids and records that are neither folders nor messages are both reported as invalid
    // entry ids; other read failures pass through unchanged.
    if (hr == MAPI_E_NOT_FOUND ||
        (SUCCEEDED(hr) && type != kFolderRecordType && type != kMessageRecordType))
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "the entry identifier names no folder or message");
    if (TSRX_FAILED(hr)) return hr;
    ObjectOpener opener = g_opener.load();
    if (!opener) return TSRX_FAIL(MAPI_E_NO_SUPPORT, "folders and messages cannot be opened yet");
    // *lpulObjType is set only on success, to the record type.
    if (TSRX_FAILED(hr = opener(this, id, type, lpInterface, ulFlags, lppUnk))) return hr;
    *lpulObjType = type;
    return S_OK;
}

HRESULT CMsgStore::StoreLogoff(ULONG* lpulFlags)
{
    if (!lpulFlags) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // The caller's flags are kept, and the logoff is always reported as complete.
    logoffFlags_ = *lpulFlags;
    *lpulFlags = LOGOFF_COMPLETE;
    return S_OK;
}

HRESULT CMsgStore::AbortSubmit(ULONG, LPENTRYID, ULONG) { return S_OK; }

HRESULT CMsgStore::GetOutgoingQueue(ULONG, LPMAPITABLE* lppTable)
{
    if (lppTable) *lppTable = nullptr;
    return TSRX_FAIL(MAPI_E_NO_SUPPORT, "the outgoing queue is kept by the message code");
}

HRESULT CMsgStore::SetLockState(LPMESSAGE, ULONG) { return S_OK; }

HRESULT CMsgStore::FinishedMsg(ULONG, ULONG, LPENTRYID)
{
    return TSRX_FAIL(MAPI_E_NO_SUPPORT, "finished messages are handled by the message code");
}

HRESULT CMsgStore::NotifyNewMail(LPNOTIFICATION lpNotification)
{
    if (!lpNotification || lpNotification->ulEventType != fnevNewMail)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "not a new-mail notification");
    const NEWMAIL_NOTIFICATION& mail = lpNotification->info.newmail;
    std::lock_guard<std::recursive_mutex> guard(NotificationLock());
    HRESULT hr = NotifyBatch(template_, 1, lpNotification);
    // A failed store-wide send, or a notification without a parent id, returns at this point;
    // otherwise the same notification is sent a second time.
    if (TSRX_FAILED(hr) || !mail.lpParentID || !mail.cbParentID) return hr;
    // New mail is keyed on the folder it arrived in.
    return NotifyBatch(std::string(reinterpret_cast<const char*>(mail.lpParentID), mail.cbParentID),
                       1, lpNotification);
}

}  // namespace tsrx
