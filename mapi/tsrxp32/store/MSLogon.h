#pragma once
// The store provider's entry points and the logon object MAPI keeps for a
// store logon. A logon finds or creates the one store of its account and
// logon kind (client or spooler), opens its cache and publishes who the
// user is.
#include <string>

#include "mapi/host/ComBase.h"

namespace tsrx {

class CMsgStore;

constexpr ULONG kStoreSpiVersion = 0x00010010;

HRESULT MSProviderInit(void* hInstance, LPMALLOC lpMalloc, LPALLOCATEBUFFER lpAllocateBuffer,
                       LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, ULONG ulFlags,
                       ULONG ulMAPIVer, ULONG* lpulProviderVer, IMSProvider** lppMSProvider);

HRESULT MSLogon(LPMALLOC lpMalloc, LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName,
                ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, LPCIID lpInterface,
                ULONG* lpcbSpoolSecurity, LPBYTE* lppbSpoolSecurity, LPMAPIERROR* lppMAPIError,
                LPMSLOGON* lppMSLogon, LPMDB* lppMDB);

HRESULT MSSpoolerLogon(LPMALLOC lpMalloc, LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam,
                       LPTSTR lpszProfileName, ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                       LPCIID lpInterface, ULONG cbSpoolSecurity, LPBYTE lpbSpoolSecurity,
                       LPMAPIERROR* lppMAPIError, LPMSLOGON* lppMSLogon, LPMDB* lppMDB);

// Store creation as logon runs it: finds the store of the account (named
// by the entry identifier of a shared-folder store, else by the profile),
// or creates, initialises and lists a new one. logon may be null.
HRESULT CreateStoreForLogon(ULONG_PTR uiParam, const std::string& profileName, ULONG cbEntryID,
                            const void* entryID, IMAPISupport* support, IMalloc* malloc,
                            bool spooler, CMsgStore** store, IMSLogon** logon);

// The cache file of an account: the data folder (the settings section's
// path with %VARIABLE% expanded, else the user's data folder), the profile's
// folder in it, and the account's name with ".dat"; an old ".sdb" file is
// renamed to it. Names that cannot be one path level are refused.
HRESULT CacheFilePath(IProfSect* settings, const std::string& profileName,
                      const std::string& account, std::string& path);

// The status row of a provider: available, with the identity of the
// section's display name and address.
HRESULT PublishStatusRow(IMAPISupport* support, IProfSect* own);

// Whether a client logon took place in this process.
bool ClientLogonSeen();

// Tells the user once per process to restart the mail applications after
// the store changed the profile under them.
void ShowRestartMessageOnce();

}  // namespace tsrx
