#pragma once
// What the support objects of one logged-on profile share: the profile,
// the subscriptions, the status table, the providers' identifiers, and the
// hooks through which a spooler or a store takes over what MAPI would do.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mapi/host/AdviseSink.h"
#include "mapi/host/NamedProps.h"
#include "mapi/host/Profile.h"

namespace tsrx::host {

struct SessionHooks {
    // IMAPISupport::SpoolerNotify (NOTIFY_* flags and their data).
    std::function<HRESULT(ULONG flags, LPVOID data)> spoolerNotify;
    // A report made by StatusRecips; without a hook it is kept in Reports().
    std::function<HRESULT(IMessage* report)> deliverReport;
    // DoSentMail: the spooler's handling of a sent message.
    std::function<HRESULT(ULONG flags, IMessage* message)> sentMail;
    // CompleteMsg: the spooler finished with a message.
    std::function<HRESULT(ULONG flags, ULONG cbEntryID, LPENTRYID entryID)> completeMessage;
    // OpenEntry of a (wrapped) store entry identifier: the session's
    // OpenMsgStore, which logs the store on when it is not yet.
    std::function<HRESULT(ULONG cbEntryID, LPENTRYID entryID, LPMDB* store)> openStore;
};

class CHostSession : public std::enable_shared_from_this<CHostSession> {
public:
    static std::shared_ptr<CHostSession> Create(std::shared_ptr<CProfile> profile);

    CProfile& Profile() { return *profile_; }
    const std::shared_ptr<CProfile>& ProfilePtr() const { return profile_; }
    CNotifier& Notifier() { return notifier_; }
    SessionHooks& Hooks() { return hooks_; }

    // A support object for the provider whose profile section is section.
    HRESULT CreateSupport(const MAPIUID& section, ULONG resourceType, LPMAPISUP* support);

    // Rows keyed by the provider's section; STATUSROW_UPDATE merges.
    HRESULT ModifyStatusRow(const MAPIUID& section, ULONG resourceType, ULONG count,
                            const SPropValue* values, ULONG flags);
    HRESULT GetStatusTable(LPMAPITABLE* table);

    // Entry identifiers route by the provider UID at bytes 4 to 19: each
    // provider registers its UIDs (SetProviderUID) and, once logged on, its
    // logon object (an IMSLogon or IABLogon).
    void RegisterProviderUID(const MAPIUID& uid, const MAPIUID& section);
    void SetLogon(const MAPIUID& section, IUnknown* logon);
    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                      ULONG* lpulObjType, LPUNKNOWN* lppUnk);

    std::vector<ComPtr<IMessage>> Reports() const;
    HRESULT DeliverReport(IMessage* report);

private:
    explicit CHostSession(std::shared_ptr<CProfile> profile);

    std::shared_ptr<CProfile> profile_;
    CNotifier notifier_;
    SessionHooks hooks_;
    mutable std::mutex lock_;
    ComPtr<ITableData> status_;
    std::map<std::string, CPropBag> statusRows_;           // by section, for merging updates
    std::map<std::string, std::string> providerSections_;  // provider UID -> section
    std::map<std::string, ComPtr<IUnknown>> logons_;       // section -> logon
    std::vector<ComPtr<IMessage>> reports_;
};

// The published wrapped-store form: flags, the wrapping UID, version 0,
// flag 0, the provider's file name with its terminator, padding to four
// bytes, then the provider's own identifier.
std::string WrapStoreEntryId(const std::string& inner);
// module, when given, receives the provider's file name.
bool UnwrapStoreEntryId(const void* data, size_t size, std::string& inner,
                        std::string* module = nullptr);

}  // namespace tsrx::host
