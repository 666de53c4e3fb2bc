#pragma once
// The message store of one account: its cache file, entry identifiers,
// store properties, named properties, receive folders and notifications.
// Logon (MSLogon.cpp) creates and initialises it and keeps it in the
// process's open-store list.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/tsrxp32/store/StoreCache.h"

namespace tsrx {

class CImapXP;
class CWatchMap;
class CHierarchyChanges;
class COpenTableList;

// The receipt properties stamped on delivered messages, and who the store
// belongs to.
struct StoreIdentity {
    std::string address;
    std::string displayName;
    std::string searchKey;  // "SMTP:" and the address, upper-cased
    std::string entryId;
};

class CMsgStore final : public IMsgStore {
public:
    static HRESULT Create(CMsgStore** store);
    static bool IsInterface(REFIID iid)
    {
        return iid == IID_IUnknown || iid == IID_IMsgStore || iid == IID_IMAPIProp;
    }

    // Opens or creates the cache and the store's records; fills the
    // identifiers and writes the store's values into its profile section.
    HRESULT Init(IMAPISupport* support, IMalloc* malloc, ULONG_PTR uiParam,
                 const std::string& cachePath, const std::string& profileName);

    // Set by logon before Init.
    void SetAccount(const std::string& account) { account_ = account; }
    void SetSpooler(bool spooler) { spooler_ = spooler; }
    void SetResourceFlags(ULONG flags) { resourceFlags_ = flags; }
    void SetOwnSection(IProfSect* section) { own_ = host::ComPtr<IProfSect>(section, true); }
    void SetSettingsSection(IProfSect* section)
    {
        settings_ = host::ComPtr<IProfSect>(section, true);
    }
    void SetMemory(const host::MemoryRoutines& memory) { memory_ = memory; }
    void SetIdentity(StoreIdentity identity);
    // The session whose error text GetLastError hands out for network and
    // server failures.
    void SetSession(CImapXP* session) { session_ = session; }
    // As above, holding the session for the store's life.
    void UseSession(std::shared_ptr<CImapXP> session)
    {
        sessionHolder_ = std::move(session);
        session_ = sessionHolder_.get();
    }
    // At client logon: the client settings from the server, the special
    // folders mapped to folders of the store (created below the IPM subtree
    // when missing, main store only), the identity written to the profile.
    // S_FALSE when the session is offline.
    HRESULT MapSpecialFolders(bool mainStore);

    const std::string& Account() const { return account_; }
    bool Spooler() const { return spooler_; }
    ULONG ResourceFlags() const { return resourceFlags_; }
    // Neither "no default store" (0x40) nor "temporary section" (0x80).
    bool IsMainStore() const { return (resourceFlags_ & 0xC0) == 0; }
    IMAPISupport* Support() const { return support_.Get(); }
    IProfSect* OwnSection() const { return own_.Get(); }
    IProfSect* SettingsSection() const { return settings_.Get(); }
    CImapXP* Session() const { return session_; }
    const MAPIUID& Uid() const { return cache_.Header().uid; }
    const std::string& EntryIdTemplate() const { return template_; }
    const std::string& StoreEntryId() const { return storeEntryId_; }
    uint64_t RootFolder() const { return cache_.Header().rootFolder; }
    CStoreCache& Cache() { return cache_; }
    // The folders whose mailboxes the server reports changes of.
    CWatchMap& Watches() { return *watches_; }
    // The contents and hierarchy tables the client holds open.
    COpenTableList& ContentsTables() { return *contentsTables_; }
    COpenTableList& HierarchyTables() { return *hierarchyTables_; }
    StoreIdentity Identity() const;
    // The receipt property set, in a new chain.
    HRESULT ReceiptProps(ULONG* count, LPSPropValue* props) const;

    // Objects by id, for the folder, message and table code.
    HRESULT ObjectProps(uint64_t id, PropArray& props);
    HRESULT SetObjectProps(uint64_t id, ULONG count, const SPropValue* props, bool notify);
    // The server's synchronisation key (contents key or tree token) kept on
    // an object; an unchanged key writes nothing.
    HRESULT SetSyncKey(uint64_t id, const std::string& key);
    // Runs work holding the store's lock and then the cache file's, the
    // order every path takes them in, so a read, decide and write sequence
    // is not interleaved with another thread's or process's.
    HRESULT WithCacheLock(const std::function<HRESULT()>& work);
    HRESULT CreateFolderRecord(uint64_t parent, const std::u16string& name,
                               const std::string& mailbox, ULONG extraCount,
                               const SPropValue* extra, uint64_t& id);
    // The child folder of parent with this display name (case-insensitive).
    HRESULT FindChildFolder(uint64_t parent, const std::u16string& name, uint64_t& id);
    // Raises an event on an object, keyed on the store and on the object.
    HRESULT Notify(ULONG event, ULONG objectType, uint64_t id, uint64_t parent,
                   const std::vector<ULONG>& tags, uint64_t oldId = 0, uint64_t oldParent = 0);
    // Delivers notifications through the support object, at most 256 a call.
    HRESULT NotifyBatch(const std::string& key, ULONG count, NOTIFICATION* notifications);
    std::string EntryIdOf(uint64_t id) const;

    // IUnknown: the last Release leaves the open-store list first.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // For the open-store list, which decrements under its own lock.
    ULONG DropReference() { return --refs_; }
    // After the store left the list: waits for a server report being
    // handled for it (reports are handled under the session's command
    // lock), then deletes it.
    void Destroy();

    // IMAPIProp
    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                           LPMAPIERROR* lppMAPIError) override;
    HRESULT STDMETHODCALLTYPE SaveChanges(ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags,
                                       ULONG* lpcValues, LPSPropValue* lppPropArray) override;
    HRESULT STDMETHODCALLTYPE GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
    HRESULT STDMETHODCALLTYPE OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions,
                                           ULONG ulFlags, LPUNKNOWN* lppUnk) override;
    HRESULT STDMETHODCALLTYPE SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                       LPSPropProblemArray* lppProblems) override;
    HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray lpPropTagArray,
                                          LPSPropProblemArray* lppProblems) override;
    HRESULT STDMETHODCALLTYPE CopyTo(ULONG ciidExclude, LPCIID rgiidExclude,
                                     LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                                     LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                     LPVOID lpDestObj, ULONG ulFlags,
                                     LPSPropProblemArray* lppProblems) override;
    HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                        LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                        LPVOID lpDestObj, ULONG ulFlags,
                                        LPSPropProblemArray* lppProblems) override;
    HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid,
                                              ULONG ulFlags, ULONG* lpcPropNames,
                                              LPMAPINAMEID** lpppPropNames) override;
    HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames,
                                              ULONG ulFlags, LPSPropTagArray* lppPropTags) override;
    // IMsgStore
    HRESULT STDMETHODCALLTYPE Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                     LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) override;
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG ulConnection) override;
    HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1,
                                              ULONG cbEntryID2, LPENTRYID lpEntryID2, ULONG ulFlags,
                                              ULONG* lpulResult) override;
    HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                        ULONG ulFlags, ULONG* lpulObjType,
                                        LPUNKNOWN* lppUnk) override;
    HRESULT STDMETHODCALLTYPE SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags,
                                               ULONG cbEntryID, LPENTRYID lpEntryID) override;
    HRESULT STDMETHODCALLTYPE GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags,
                                               ULONG* lpcbEntryID, LPENTRYID* lppEntryID,
                                               LPTSTR* lppszExplicitClass) override;
    HRESULT STDMETHODCALLTYPE GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    HRESULT STDMETHODCALLTYPE StoreLogoff(ULONG* lpulFlags) override;
    HRESULT STDMETHODCALLTYPE AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID,
                                          ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    HRESULT STDMETHODCALLTYPE SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) override;
    HRESULT STDMETHODCALLTYPE FinishedMsg(ULONG ulFlags, ULONG cbEntryID,
                                          LPENTRYID lpEntryID) override;
    HRESULT STDMETHODCALLTYPE NotifyNewMail(LPNOTIFICATION lpNotification) override;

    // Opens folders and messages by object id; installed by the folder code.
    using ObjectOpener = HRESULT (*)(CMsgStore* store, uint64_t id, uint16_t type, LPCIID iid,
                                     ULONG flags, LPUNKNOWN* object);
    static void SetObjectOpener(ObjectOpener opener);

private:
    CMsgStore();
    ~CMsgStore();
    HRESULT CreateRecords();
    HRESULT ResetClientProfileState();
    HRESULT StoreValues(std::vector<SPropValue>& values, void* chain);
    HRESULT ComputedProps(std::vector<SPropValue>& values, void* chain);
    HRESULT LoadNamedProps();
    HRESULT LoadReceiveFolders();
    HRESULT SaveReceiveFolders();

    std::atomic<ULONG> refs_{1};
    mutable std::recursive_mutex lock_;  // properties, receive folders, named properties
    std::string account_;
    bool spooler_ = false;
    ULONG resourceFlags_ = 0;
    host::ComPtr<IProfSect> own_, settings_;
    host::ComPtr<IMAPISupport> support_;
    host::ComPtr<IMalloc> malloc_;
    host::MemoryRoutines memory_;
    CImapXP* session_ = nullptr;
    std::shared_ptr<CImapXP> sessionHolder_;
    std::string profileName_;
    mutable std::mutex identityLock_;  // a leaf: other stores read it under their locks
    StoreIdentity identity_;
    ULONG logoffFlags_ = 0;

    CStoreCache cache_;
    std::string template_;      // the entry-identifier template
    std::string storeEntryId_;  // wrapped

    CachedRows named_;
    uint64_t namedStamp_ = ~uint64_t(0);
    CachedRows receive_;
    bool receiveLoaded_ = false;

    std::unique_ptr<CWatchMap> watches_;
    std::unique_ptr<COpenTableList> contentsTables_, hierarchyTables_;
    std::unique_ptr<CHierarchyChanges> hierarchyChanges_;
    // The thread inside WithCacheLock, and how deep: tree changes reach the
    // open hierarchy tables only once it leaves.
    std::atomic<std::thread::id> cacheLockHolder_{};
    int cacheLockDepth_ = 0;
};

// The text GetLastError gives for a result: the session's last text for
// network and server failures, else the error object builder's.
std::string StoreErrorText(HRESULT hr, const CImapXP* session);

}  // namespace tsrx
