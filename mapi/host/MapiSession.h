#pragma once
// The MAPI session of a logged-on profile, as our programs use it: the
// store providers named in the profile's message services are initialised
// and logged on, the stores are listed in the message-store table and
// opened by entry identifier, and entry identifiers of any logged-on
// provider open through the session. Notifications reach advise sinks
// through the session's subscription list.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mapi/host/HostSession.h"

namespace tsrx::host {

class CMapiSession {
public:
    // Logs on every store provider of the profile's services, except
    // second stores (STATUS_NO_DEFAULT_STORE or a temporary section) that
    // already know their entry identifier: those log on when opened. A
    // failing provider fails the logon with its error text.
    static HRESULT Logon(std::shared_ptr<CProfile> profile, ULONG_PTR uiParam,
                         std::unique_ptr<CMapiSession>& session);
    ~CMapiSession();
    CMapiSession(const CMapiSession&) = delete;
    CMapiSession& operator=(const CMapiSession&) = delete;

    // Releases the stores and logs the providers off.
    HRESULT Logoff();

    // One row per store provider section: PR_ENTRYID, PR_DISPLAY_NAME,
    // PR_PROVIDER_DISPLAY, PR_MDB_PROVIDER, PR_RESOURCE_FLAGS,
    // PR_DEFAULT_STORE, PR_INSTANCE_KEY, PR_RECORD_KEY, PR_OBJECT_TYPE.
    HRESULT GetMsgStoresTable(ULONG ulFlags, LPMAPITABLE* lppTable);
    // A store by its (wrapped) entry identifier; a store not yet logged on
    // is logged on now, in a temporary profile section when no section of
    // the profile names it.
    HRESULT OpenMsgStore(ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID,
                         LPCIID lpInterface, ULONG ulFlags, LPMDB* lppMDB);
    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                      ULONG* lpulObjType, LPUNKNOWN* lppUnk);
    // The default store (the one without STATUS_NO_DEFAULT_STORE).
    HRESULT OpenDefaultStore(LPMDB* lppMDB);
    // The text of the last failed provider logon.
    const std::string& LastErrorText() const { return errorText_; }

    CHostSession& Host() { return *host_; }

private:
    struct StoreLogon {
        MAPIUID section{};
        ComPtr<IMSProvider> provider;
        ComPtr<IMAPISupport> support;
        ComPtr<IMSLogon> logon;
        ComPtr<IMsgStore> store;
    };

    explicit CMapiSession(std::shared_ptr<CHostSession> host, ULONG_PTR uiParam);
    HRESULT StoreSections(std::vector<MAPIUID>& sections);
    HRESULT Provider(const std::string& module, ComPtr<IMSProvider>& provider);
    HRESULT LogonStore(const MAPIUID& section, const std::string& entryId, StoreLogon*& logon);
    StoreLogon* Logged(const MAPIUID& section);

    std::shared_ptr<CHostSession> host_;
    ULONG_PTR uiParam_;
    std::map<std::string, ComPtr<IMSProvider>> providers_;  // by module name
    std::vector<std::unique_ptr<StoreLogon>> stores_;
    std::string errorText_;
};

}  // namespace tsrx::host
