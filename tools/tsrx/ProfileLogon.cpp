#include "tools/tsrx/ProfileLogon.h"

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "mapi/tsrxp32/store/StoreService.h"
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

int LogonProfile(const std::string& name, std::unique_ptr<host::CMapiSession>& session,
                 host::ComPtr<IMsgStore>& store)
{
    std::shared_ptr<host::CProfile> profile;
    HRESULT hr = host::CProfile::Open(name, false, profile);
    if (TSRX_FAILED(hr)) return Failure("no profile " + name);
    if (TSRX_FAILED(hr = ConfigureStoreService(*profile))) return Failure(ErrorText());
    RegisterStoreModule();
    hr = host::CMapiSession::Logon(profile, 0, session);
    if (TSRX_FAILED(hr))
        return Failure(session && !session->LastErrorText().empty() ? session->LastErrorText()
                                                                    : ErrorText());
    if (TSRX_FAILED(hr = session->OpenDefaultStore(store.Out()))) return Failure(ErrorText());
    return kExitOk;
}

HRESULT OpenIpmSubtree(IMsgStore* store, host::ComPtr<IMAPIFolder>& subtree)
{
    LPSPropValue subtreeId = nullptr;
    HRESULT hr = HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &subtreeId);
    if (TSRX_FAILED(hr)) return hr;
    host::MapiPtr<SPropValue> owner(subtreeId);
    ULONG type = 0;
    hr = store->OpenEntry(subtreeId->Value.bin.cb,
                          reinterpret_cast<LPENTRYID>(subtreeId->Value.bin.lpb), nullptr, 0, &type,
                          reinterpret_cast<LPUNKNOWN*>(subtree.Out()));
    TSRX_FAILED(hr);
    return hr;
}

std::string FolderNameOf(IMsgStore* store, const SBinary& entryId)
{
    // The tool links the store: it reads the record directly rather than
    // through a folder object.
    auto* own = static_cast<CMsgStore*>(store);
    uint64_t id = 0;
    if (!ParseObjectEntryId(own->Uid(), entryId.lpb, entryId.cb, id)) return {};
    PropArray props;
    if (!SUCCEEDED(own->ObjectProps(id, props))) return {};
    const SPropValue* name = props.Find(0x3001001F);
    return name && name->Value.lpszW ? host::Utf16ToUtf8(name->Value.lpszW) : std::string();
}

}  // namespace tsrx::tool
