/*
 * Registers the store's provider entry point and writes the two profile sections that a logon
 * reads. ConfigureStoreService does nothing when the provider section already exists. Otherwise it
 * takes the account name from the account section and fills the provider and service sections,
 * then saves the profile. The property values only point into constants and a local string, so
 * they need to stay valid only until SetProps copies them into the section.
 */
#include "mapi/tsrxp32/store/StoreService.h"

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/ProviderEntries.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/session/ProviderSections.h"
#include "mapi/tsrxp32/store/MSLogon.h"
#include "mapi/tsrxp32/store/StoreIds.h"

namespace tsrx {

void RegisterStoreModule() { host::RegisterStoreProvider(kProviderModule, &MSProviderInit); }

HRESULT ConfigureStoreService(host::CProfile& profile)
{
    // This check makes the call repeatable: a profile that already has the provider section is
    // returned unchanged, with S_OK.
    if (profile.HasSection(kStoreProviderSection)) return S_OK;
    host::ComPtr<IProfSect> account;
    HRESULT hr = profile.OpenSection(kAccountSection, false, account.Out());
    if (TSRX_FAILED(hr)) return hr;
    LPSPropValue name = nullptr;
    // Any result other than S_OK, a null string or an empty name all count as a profile with no
    // account. The buffer is freed before the error is returned.
    if (HrGetOneProp(account.Get(), PR_TSRX_ACCOUNT, &name) != S_OK || !name->Value.lpszA ||
        !*name->Value.lpszA) {
        MAPIFreeBuffer(name);
        return TSRX_FAIL(MAPI_E_UNCONFIGURED, "the profile has no account");
    }
    // From here on, owner frees the buffer on every return. The name is copied into accountName so
    // the provider values can point at it.
    host::MapiPtr<SPropValue> owner(name);
    std::string accountName = name->Value.lpszA;

    // These helpers store pointers, not copies: bin points at the 16 bytes of a UID constant and
    // text at a caller's string. The const_cast is only there to satisfy the SPropValue field
    // types.
    auto bin = [](ULONG tag, const MAPIUID& uid) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.bin = SBinary{16, const_cast<BYTE*>(uid.ab)};
        return v;
    };
    auto text = [](ULONG tag, const char* value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszA = const_cast<char*>(value);
        return v;
    };
    auto number = [](ULONG tag, ULONG value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.ul = value;
        return v;
    };
    // A new profile names the private store type at once: the replacement
    // of the provider's own UID (and its restart message) is for old ones.
    SPropValue provider[] = {
        text(PR_PROVIDER_DLL_NAME, kProviderModule),
        number(PR_RESOURCE_TYPE, MAPI_STORE_PROVIDER),
        number(PR_RESOURCE_FLAGS, 0),
        bin(PR_SERVICE_UID, kStoreServiceSection),
        bin(PR_SERVICE_EXTRA_UIDS, kAccountSection),
        bin(PR_MDB_PROVIDER, kPrivateStoreType),
        text(PR_ACCOUNT, accountName.c_str()),
        text(PR_DISPLAY_NAME, accountName.c_str()),
        text(PR_PROVIDER_DISPLAY, "Tessaro Pro"),
    };
    SPropValue service[] = {
        text(PR_SERVICE_NAME, "TSRXP"),
        text(PR_SERVICE_DLL_NAME, kProviderModule),
        bin(PR_SERVICE_UID, kStoreServiceSection),
        bin(PR_STORE_PROVIDERS, kStoreProviderSection),
    };
    // The provider section is written first, then the service section. Each one is created, opened
    // for writing and filled. The first failing step returns its HRESULT, and the profile is not
    // saved.
    for (auto [uid, values, count] :
         {std::tuple{&kStoreProviderSection, provider, std::size(provider)},
          std::tuple{&kStoreServiceSection, service, std::size(service)}}) {
        host::ComPtr<IProfSect> section;
        if (TSRX_FAILED(hr = profile.CreateSection(*uid)) ||
            TSRX_FAILED(hr = profile.OpenSection(*uid, true, section.Out())) ||
            TSRX_FAILED(hr = section->SetProps(static_cast<ULONG>(count), values, nullptr)))
            return hr;
    }
    // The sections only persist once the profile is saved.
    return profile.Save();
}

}  // namespace tsrx
