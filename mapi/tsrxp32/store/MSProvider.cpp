// The store provider's entry points and provider object.
#include <cstring>

#include "mapi/Log.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/tsrxp32/store/MSLogon.h"
#include "mapi/tsrxp32/store/MsgStore.h"

namespace tsrx {

namespace {

// The provider object MAPI gets from MSProviderInit. Its two logon methods forward to the free
// functions along with the allocator it was created with, and it keeps no store of its own.
class CMSProvider final : public host::CUnknown<CMSProvider, IMSProvider> {
public:
    // Keeps the allocator handed to MSProviderInit so that every later client or spooler logon can
    // pass it on.
    explicit CMSProvider(IMalloc* malloc) : malloc_(malloc, true) {}
    static bool IsInterface(REFIID iid) { return iid == IID_IMSProvider; }

    // There is nothing to release, so shutdown always succeeds and leaves the output untouched.
    HRESULT STDMETHODCALLTYPE Shutdown(ULONG*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Logon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam,
                                    LPTSTR lpszProfileName, ULONG cbEntryID, LPENTRYID lpEntryID,
                                    ULONG ulFlags, LPCIID lpInterface, ULONG* lpcbSpoolSecurity,
                                    LPBYTE* lppbSpoolSecurity, LPMAPIERROR* lppMAPIError,
                                    LPMSLOGON* lppMSLogon, LPMDB* lppMDB) override
    {
        return MSLogon(malloc_.Get(), lpMAPISup, ulUIParam, lpszProfileName, cbEntryID, lpEntryID,
                       ulFlags, lpInterface, lpcbSpoolSecurity, lppbSpoolSecurity, lppMAPIError,
                       lppMSLogon, lppMDB);
    }
    HRESULT STDMETHODCALLTYPE SpoolerLogon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam,
                                           LPTSTR lpszProfileName, ULONG cbEntryID,
                                           LPENTRYID lpEntryID, ULONG ulFlags, LPCIID lpInterface,
                                           ULONG cbSpoolSecurity, LPBYTE lpbSpoolSecurity,
                                           LPMAPIERROR* lppMAPIError, LPMSLOGON* lppMSLogon,
                                           LPMDB* lppMDB) override
    {
        return MSSpoolerLogon(malloc_.Get(), lpMAPISup, ulUIParam, lpszProfileName, cbEntryID,
                              lpEntryID, ulFlags, lpInterface, cbSpoolSecurity, lpbSpoolSecurity,
                              lppMAPIError, lppMSLogon, lppMDB);
    }
    // Two identifiers count as equal only when their lengths match and either both are empty or
    // both pointers are set with identical bytes. For example, lengths 0 and 0 give 1 even with
    // null pointers, while lengths 8 and 8 with one null pointer give 0. The flags are ignored.
    HRESULT STDMETHODCALLTYPE CompareStoreIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2,
                                              ULONG, ULONG* lpulResult) override
    {
        if (!lpulResult) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        *lpulResult = cb1 == cb2 && (cb1 == 0 || (id1 && id2 && std::memcmp(id1, id2, cb1) == 0));
        return S_OK;
    }

private:
    friend class host::CUnknown<CMSProvider, IMSProvider>;
    ~CMSProvider() = default;
    host::ComPtr<IMalloc> malloc_;
};

// Serves client and spooler logons alike, which differ only in spooler. The outputs are cleared
// first, so any failure leaves them null. A null profile name becomes an empty string, and *mdb is
// set only after the store exists.
HRESULT Logon(LPMALLOC malloc, LPMAPISUP support, ULONG_PTR ui, LPTSTR profile, ULONG cbEntryID,
              LPENTRYID entryID, ULONG flags, bool spooler, LPMSLOGON* logon, LPMDB* mdb)
{
    if (!mdb) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *mdb = nullptr;
    if (logon) *logon = nullptr;
    // Wide names are refused because the profile name is passed on as a narrow string.
    if (flags & MAPI_UNICODE)
        return TSRX_FAIL(MAPI_E_BAD_CHARWIDTH, "the store takes no wide profile names");
    CMsgStore* store = nullptr;
    HRESULT hr = CreateStoreForLogon(ui, profile ? profile : "", cbEntryID, entryID, support,
                                     malloc, spooler, &store, logon);
    if (TSRX_FAILED(hr)) return hr;
    *mdb = store;
    return S_OK;
}

}  // namespace

// The outputs are checked before the version, so a null output never reaches the version test.
// MAPI must offer at least kStoreSpiVersion, and the provider reports that same version back. The
// instance and the allocation routines are ignored.
HRESULT MSProviderInit(void*, LPMALLOC lpMalloc, LPALLOCATEBUFFER, LPALLOCATEMORE, LPFREEBUFFER,
                       ULONG, ULONG ulMAPIVer, ULONG* lpulProviderVer, IMSProvider** lppMSProvider)
{
    if (!lpulProviderVer || !lppMSProvider)
        return TSRX_FAIL(E_INVALIDARG, "nowhere to put the provider");
    *lppMSProvider = nullptr;
    if (ulMAPIVer < kStoreSpiVersion)
        return TSRX_FAIL(MAPI_E_VERSION, "the messaging subsystem is too old for the store");
    *lpulProviderVer = kStoreSpiVersion;
    *lppMSProvider = new (std::nothrow) CMSProvider(lpMalloc);
    if (!*lppMSProvider) return TSRX_FAIL(MAPI_E_NOT_ENOUGH_MEMORY, "out of memory");
    return S_OK;
}

HRESULT MSLogon(LPMALLOC lpMalloc, LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName,
                ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, LPCIID,
                ULONG* lpcbSpoolSecurity, LPBYTE* lppbSpoolSecurity, LPMAPIERROR* lppMAPIError,
                LPMSLOGON* lppMSLogon, LPMDB* lppMDB)
{
    // This check comes before lppMAPIError is cleared, so a wide-name failure leaves that output
    // as the caller passed it.
    if (ulFlags & MAPI_UNICODE)
        return TSRX_FAIL(MAPI_E_BAD_CHARWIDTH, "the store takes no wide profile names");
    if (lppMAPIError) *lppMAPIError = nullptr;
    // The spool security handed back is a copy of the store's identifier.
    LPFREEBUFFER release = nullptr;
    if (lpcbSpoolSecurity && lppbSpoolSecurity) {
        *lpcbSpoolSecurity = 0;
        *lppbSpoolSecurity = nullptr;
        // The copy is made only when there is an identifier and a support object to allocate with.
        // Otherwise both outputs stay zero and null.
        if (cbEntryID && lpEntryID && lpMAPISup) {
            LPALLOCATEBUFFER allocate = nullptr;
            LPALLOCATEMORE more = nullptr;
            HRESULT hr = lpMAPISup->GetMemAllocRoutines(&allocate, &more, &release);
            // If the routines cannot be had or the allocation fails, the logon itself is never
            // tried and no error object is built.
            if (TSRX_FAILED(hr) ||
                TSRX_FAILED(hr = allocate(cbEntryID, reinterpret_cast<LPVOID*>(lppbSpoolSecurity))))
                return hr;
            std::memcpy(*lppbSpoolSecurity, lpEntryID, cbEntryID);
            *lpcbSpoolSecurity = cbEntryID;
        }
    }
    HRESULT hr = Logon(lpMalloc, lpMAPISup, ulUIParam, lpszProfileName, cbEntryID, lpEntryID,
                       ulFlags, false, lppMSLogon, lppMDB);
    // On success the caller keeps the spool security copy, the store and the logon.
    if (!TSRX_FAILED(hr)) return hr;
    // A failed logon hands nothing out but its error object.
    if (release && lpcbSpoolSecurity && lppbSpoolSecurity && *lppbSpoolSecurity) {
        release(*lppbSpoolSecurity);
        *lppbSpoolSecurity = nullptr;
        *lpcbSpoolSecurity = 0;
    }
    // Server and network failures explain themselves in their own text.
    std::string text = ErrorText();
    if (lppMAPIError) {
        // Only extended and network errors with non-empty text use that text; every other failure
        // gets an error object built from its code.
        if ((hr == MAPI_E_EXTENDED_ERROR || hr == MAPI_E_NETWORK_ERROR) && !text.empty())
            host::BuildMapiErrorWithText(text, ulFlags, lppMAPIError);
        else
            host::BuildMapiError(hr, ulFlags, lppMAPIError);
    }
    return hr;
}

// Takes no spool security and builds no error object: a failure returns only its code, with
// lppMAPIError null.
HRESULT MSSpoolerLogon(LPMALLOC lpMalloc, LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam,
                       LPTSTR lpszProfileName, ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                       LPCIID, ULONG, LPBYTE, LPMAPIERROR* lppMAPIError, LPMSLOGON* lppMSLogon,
                       LPMDB* lppMDB)
{
    if (lppMAPIError) *lppMAPIError = nullptr;
    return Logon(lpMalloc, lpMAPISup, ulUIParam, lpszProfileName, cbEntryID, lpEntryID, ulFlags,
                 true, lppMSLogon, lppMDB);
}

}  // namespace tsrx
