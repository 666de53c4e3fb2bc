/*
 * Implements IMAPISupport for providers hosted in a CHostSession. Each CSupport is bound to a
 * session, a profile section uid and a resource type, and passes notifications, status rows,
 * profile sections, entry opening and the optional session hooks to that session. Dialogs, the
 * address book, templates and several other services are refused through NoSupport with
 * MAPI_E_NO_SUPPORT. Message, folder and property copies are done generically through the
 * IMAPIFolder, IMessage and IMAPIProp interfaces, with CopyOneFolder recursing down the hierarchy.
 * StatusRecips builds a non-delivery report, with the original message embedded, and hands it to
 * the session.
 */
#include <algorithm>
#include <cstring>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropCopy.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Support.h"
#include "mapi/host/TableData.h"
#include "mapi/host/Utf16.h"
#include "platform/Guid.h"

namespace tsrx::host {

namespace {

constexpr ULONG FOLDER_GENERIC = 1;
constexpr ULONG DEL_MESSAGES = 0x1;
constexpr ULONG DEL_FOLDERS = 0x4;
constexpr ULONG OPEN_IF_EXISTS = 0x1;

// A null text gives an empty string. When wide is set the text is read as UTF-16 and converted to
// UTF-8; otherwise it is copied as is.
std::string Narrow(const void* text, bool wide)
{
    if (!text) return std::string();
    return wide ? Utf16ToUtf8(static_cast<const char16_t*>(text))
                : std::string(static_cast<const char*>(text));
}

HRESULT CopyOut(const std::string& bytes, ULONG* cb, LPENTRYID* out)
{
    if (!cb || !out) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // At least one byte is allocated, so an empty identifier still gets a buffer, while the
    // reported size stays zero.
    HRESULT hr = MapiAlloc(std::max<size_t>(bytes.size(), 1), nullptr, out);
    if (TSRX_FAILED(hr)) return hr;
    std::memcpy(*out, bytes.data(), bytes.size());
    *cb = static_cast<ULONG>(bytes.size());
    return S_OK;
}

// Opens an object of a container by entry identifier as the interface T.
template <typename T>
HRESULT OpenAs(IMAPIContainer* container, const SBinary& id, REFIID iid, ULONG flags, T** out)
{
    ULONG type = 0;
    IUnknown* unknown = nullptr;
    // The interface id is passed to OpenEntry and asked for again through QueryInterface. The
    // OpenEntry reference is released either way, so out holds only the reference QueryInterface
    // gave.
    HRESULT hr = container->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &iid, flags,
                                      &type, &unknown);
    if (TSRX_FAILED(hr)) return hr;
    hr = unknown->QueryInterface(iid, reinterpret_cast<void**>(out));
    unknown->Release();
    return hr;
}

class CSupport final : public CUnknown<CSupport, IMAPISupport> {
public:
    CSupport(std::shared_ptr<CHostSession> session, MAPIUID section, ULONG resourceType)
        : session_(std::move(session)), section_(section), resourceType_(resourceType)
    {
    }
    // Only IID_IMAPISup is answered here.
    static bool IsInterface(REFIID iid) { return iid == IID_IMAPISup; }

    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                           LPMAPIERROR* lppMAPIError) override
    {
        return BuildMapiError(hResult, ulFlags, lppMAPIError);
    }
    HRESULT STDMETHODCALLTYPE GetMemAllocRoutines(LPALLOCATEBUFFER* a, LPALLOCATEMORE* m,
                                                  LPFREEBUFFER* f) override
    {
        // All three out pointers are required, and the process-wide MAPI allocators are handed
        // back.
        if (!a || !m || !f) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        *a = MAPIAllocateBuffer;
        *m = MAPIAllocateMore;
        *f = MAPIFreeBuffer;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Subscribe(LPNOTIFKEY key, ULONG mask, ULONG, LPMAPIADVISESINK sink,
                                        ULONG* conn) override
    {
        if (!key) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        // Subscriptions are keyed by the key's bytes. The flags argument is not used.
        return session_->Notifier().Subscribe(key->ab, key->cb, mask, sink, conn);
    }
    HRESULT STDMETHODCALLTYPE Unsubscribe(ULONG conn) override
    {
        return session_->Notifier().Unsubscribe(conn);
    }
    HRESULT STDMETHODCALLTYPE Notify(LPNOTIFKEY key, ULONG count, LPNOTIFICATION n,
                                     ULONG* flags) override
    {
        if (!key) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        // Flags are always reported as zero. The result is whatever the notifier returns.
        if (flags) *flags = 0;
        return session_->Notifier().Notify(key->ab, key->cb, count, n);
    }
    HRESULT STDMETHODCALLTYPE ModifyStatusRow(ULONG count, LPSPropValue values,
                                              ULONG flags) override
    {
        // The row is filed under this provider's section and resource type.
        return session_->ModifyStatusRow(section_, resourceType_, count, values, flags);
    }
    HRESULT STDMETHODCALLTYPE OpenProfileSection(LPMAPIUID uid, ULONG flags,
                                                 LPPROFSECT* out) override
    {
        // A null uid opens this provider's own section. Write access is asked for only when
        // MAPI_MODIFY is set.
        return session_->Profile().OpenSection(uid ? *uid : section_, (flags & MAPI_MODIFY) != 0,
                                               out);
    }
    HRESULT STDMETHODCALLTYPE RegisterPreprocessor(LPMAPIUID, LPTSTR, LPTSTR, LPSTR, LPSTR,
                                                   ULONG) override
    {
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "preprocessors are not supported");
    }
    HRESULT STDMETHODCALLTYPE NewUID(LPMAPIUID uid) override
    {
        if (!uid) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        // A new uid is 16 random bytes, and a failure of the random source is returned.
        return platform::RandomBytes(uid->ab, 16);
    }
    // Accepted and ignored, as is SpoolerYield.
    HRESULT STDMETHODCALLTYPE MakeInvalid(ULONG, LPVOID, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SpoolerYield(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SpoolerNotify(ULONG flags, LPVOID data) override
    {
        // A hook the session did not set makes the call a successful no-op. DoSentMail and
        // CompleteMsg work the same way.
        auto& hook = session_->Hooks().spoolerNotify;
        return hook ? hook(flags, data) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateOneOff(LPTSTR name, LPTSTR type, LPTSTR address, ULONG flags,
                                           ULONG* cb, LPENTRYID* id) override
    {
        // MAPI_UNICODE applies to all three strings and to the entry made. A null name becomes an
        // empty one, but type and address are required.
        bool wide = (flags & MAPI_UNICODE) != 0;
        if (!type || !address)
            return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "one-off entry needs type and address");
        std::string made =
            MakeOneOffEntryId(Narrow(name, wide), Narrow(type, wide), Narrow(address, wide), wide,
                              (flags & MAPI_SEND_NO_RICH_INFO) != 0);
        return CopyOut(made, cb, id);
    }
    HRESULT STDMETHODCALLTYPE SetProviderUID(LPMAPIUID uid, ULONG) override
    {
        if (!uid) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        // Associates the uid with this provider's section. The flags are ignored.
        session_->RegisterProviderUID(*uid, section_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2,
                                              ULONG, ULONG* result) override
    {
        // A count may be zero with a null id, but not nonzero with a null id.
        if (!result || (cb1 && !id1) || (cb2 && !id2))
            return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        // The flags bytes do not name the object; the rest must match.
        *result = cb1 == cb2 && cb1 >= 4 && std::memcmp(id1->ab, id2->ab, cb1 - 4) == 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenTemplateID(ULONG, LPENTRYID, ULONG, LPMAPIPROP, LPCIID,
                                             LPMAPIPROP* out, LPMAPIPROP) override
    {
        if (out) *out = nullptr;
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "templates are not supported");
    }
    HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cb, LPENTRYID id, LPCIID iid, ULONG flags,
                                        ULONG* type, LPUNKNOWN* out) override
    {
        // Entries are resolved by the session, not by this provider.
        return session_->OpenEntry(cb, id, iid, flags, type, out);
    }
    HRESULT STDMETHODCALLTYPE GetOneOffTable(ULONG, LPMAPITABLE* t) override
    {
        return NoSupport(t);
    }
    HRESULT STDMETHODCALLTYPE Address(ULONG_PTR*, LPADRPARM, LPADRLIST* l) override
    {
        return NoSupport(l);
    }
    HRESULT STDMETHODCALLTYPE Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID, LPFNBUTTON,
                                      LPVOID, LPTSTR, ULONG) override
    {
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "no dialogs");
    }
    HRESULT STDMETHODCALLTYPE NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG*,
                                       LPENTRYID* out) override
    {
        return NoSupport(out);
    }
    HRESULT STDMETHODCALLTYPE DoConfigPropsheet(ULONG_PTR, ULONG, LPTSTR, LPMAPITABLE, LPMAPIPROP,
                                                ULONG) override
    {
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "no dialogs");
    }
    HRESULT STDMETHODCALLTYPE CopyMessages(LPCIID, LPVOID source, LPENTRYLIST list, LPCIID,
                                           LPVOID dest, ULONG_PTR, LPMAPIPROGRESS,
                                           ULONG flags) override;
    HRESULT STDMETHODCALLTYPE CopyFolder(LPCIID, LPVOID source, ULONG cb, LPENTRYID id, LPCIID,
                                         LPVOID dest, LPTSTR newName, ULONG_PTR, LPMAPIPROGRESS,
                                         ULONG flags) override;
    HRESULT STDMETHODCALLTYPE DoCopyTo(LPCIID, LPVOID source, ULONG ciidExclude,
                                       LPCIID rgiidExclude, LPSPropTagArray exclude, ULONG_PTR,
                                       LPMAPIPROGRESS, LPCIID, LPVOID dest, ULONG flags,
                                       LPSPropProblemArray* problems) override
    {
        // The interface ids and progress arguments are ignored, and source and dest are taken to
        // be IMAPIProp.
        return CopyAllProperties(static_cast<IMAPIProp*>(source), ciidExclude, rgiidExclude,
                                 exclude, static_cast<IMAPIProp*>(dest), flags, problems);
    }
    HRESULT STDMETHODCALLTYPE DoCopyProps(LPCIID, LPVOID source, LPSPropTagArray include, ULONG_PTR,
                                          LPMAPIPROGRESS, LPCIID, LPVOID dest, ULONG flags,
                                          LPSPropProblemArray* problems) override
    {
        return CopyListedProperties(static_cast<IMAPIProp*>(source), include,
                                    static_cast<IMAPIProp*>(dest), flags, problems);
    }
    HRESULT STDMETHODCALLTYPE DoProgressDialog(ULONG_PTR, ULONG, LPMAPIPROGRESS* p) override
    {
        return NoSupport(p);
    }
    HRESULT STDMETHODCALLTYPE ReadReceipt(ULONG, LPMESSAGE, LPMESSAGE* m) override
    {
        return NoSupport(m);
    }
    HRESULT STDMETHODCALLTYPE PrepareSubmit(LPMESSAGE message, ULONG* flags) override;
    HRESULT STDMETHODCALLTYPE ExpandRecips(LPMESSAGE message, ULONG* flags) override;
    HRESULT STDMETHODCALLTYPE UpdatePAB(ULONG, LPMESSAGE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DoSentMail(ULONG flags, LPMESSAGE message) override
    {
        auto& hook = session_->Hooks().sentMail;
        return hook ? hook(flags, message) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenAddressBook(LPCIID, ULONG, LPADRBOOK* book) override
    {
        return NoSupport(book);
    }
    HRESULT STDMETHODCALLTYPE Preprocess(ULONG, ULONG, LPENTRYID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CompleteMsg(ULONG flags, ULONG cb, LPENTRYID id) override
    {
        auto& hook = session_->Hooks().completeMessage;
        return hook ? hook(flags, cb, id) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE StoreLogoffTransports(ULONG* flags) override
    {
        // Reports LOGOFF_COMPLETE every time.
        if (flags) *flags = LOGOFF_COMPLETE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StatusRecips(LPMESSAGE message, LPADRLIST list) override;
    HRESULT STDMETHODCALLTYPE WrapStoreEntryID(ULONG cb, LPENTRYID id, ULONG* cbOut,
                                               LPENTRYID* out) override
    {
        // The id bytes are copied into a string, wrapped, and returned in a buffer the caller
        // frees with MAPIFreeBuffer.
        if (!id || !cb) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        return CopyOut(WrapStoreEntryId(std::string(reinterpret_cast<const char*>(id), cb)), cbOut,
                       out);
    }
    // Saves the session's whole profile. The flags are ignored.
    HRESULT STDMETHODCALLTYPE ModifyProfile(ULONG) override { return session_->Profile().Save(); }
    HRESULT STDMETHODCALLTYPE IStorageFromStream(LPUNKNOWN, LPCIID, ULONG, LPSTORAGE* s) override
    {
        return NoSupport(s);
    }
    HRESULT STDMETHODCALLTYPE GetSvcConfigSupportObj(ULONG, IMAPISupport** s) override
    {
        return NoSupport(s);
    }

private:
    friend class CUnknown<CSupport, IMAPISupport>;
    ~CSupport() = default;
    // Nulls the out pointer, if there is one, before refusing the call.
    template <typename T> static HRESULT NoSupport(T** out)
    {
        if (out) *out = nullptr;
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "not supported by this host");
    }
    HRESULT CopyOneFolder(IMAPIFolder* source, IMAPIFolder* dest, const std::string& name,
                          ULONG flags, unsigned depth);

    // Shared, so the session outlives this support object.
    std::shared_ptr<CHostSession> session_;
    // The profile section this provider was loaded from. It serves as the default section and as
    // the key for its status row and provider uid.
    MAPIUID section_;
    ULONG resourceType_;
};

// Each entry is opened from the source, copied with all its properties into a new message in the
// destination, and saved. With MESSAGE_MOVE the source message is then deleted, but only after the
// copy is saved. A failing entry is logged and the loop goes on. Any failure turns the result into
// the success-class warning MAPI_W_PARTIAL_COMPLETION. A message whose copy was saved but whose
// deletion failed stays in both folders.
HRESULT CSupport::CopyMessages(LPCIID, LPVOID source, LPENTRYLIST list, LPCIID, LPVOID dest,
                               ULONG_PTR, LPMAPIPROGRESS, ULONG flags)
{
    if (!source || !dest || !list) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    auto* from = static_cast<IMAPIFolder*>(source);
    auto* to = static_cast<IMAPIFolder*>(dest);
    bool partial = false;
    for (ULONG i = 0; i < list->cValues; ++i) {
        ComPtr<IMessage> original, copy;
        HRESULT hr = OpenAs(from, list->lpbin[i], IID_IMessage, 0, original.Out());
        if (SUCCEEDED(hr)) hr = to->CreateMessage(&IID_IMessage, 0, copy.Out());
        if (SUCCEEDED(hr)) hr = CopyProperties(original.Get(), copy.Get(), CopyOptions{}, nullptr);
        if (SUCCEEDED(hr)) hr = copy->SaveChanges(0);
        if (SUCCEEDED(hr) && (flags & MESSAGE_MOVE)) {
            // A one-entry array that points at the list's own SBinary, without copying it.
            SBinaryArray one{1, &list->lpbin[i]};
            hr = from->DeleteMessages(&one, 0, nullptr, 0);
        }
        if (TSRX_FAILED(hr)) {
            TSRX_LOG(LOG_PROVIDER, "generic copy of message %u failed: %#x", i,
                     static_cast<unsigned>(hr));
            partial = true;
        }
    }
    return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
}

// Creates a folder named name in dest, or opens it if it exists. It then copies the source's
// properties and messages, and with COPY_SUBFOLDERS repeats this for each child one level deeper.
// Nesting beyond 64 levels fails with MAPI_E_FOLDER_CYCLE.
HRESULT CSupport::CopyOneFolder(IMAPIFolder* source, IMAPIFolder* dest, const std::string& name,
                                ULONG flags, unsigned depth)
{
    if (depth > 64) return TSRX_FAIL(MAPI_E_FOLDER_CYCLE, "folders nested too deeply to copy");
    ComPtr<IMAPIFolder> created;
    HRESULT hr = dest->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name.c_str()), nullptr,
                                    &IID_IMAPIFolder, OPEN_IF_EXISTS, created.Out());
    if (TSRX_FAILED(hr)) return hr;
    // Display name and entry id are skipped: the name was set by CreateFolder, and the entry id
    // belongs to the new folder.
    SizedSPropTagArray<2> skip{2, {PR_DISPLAY_NAME, PR_ENTRYID}};
    hr = CopyProperties(source, created.Get(), CopyOptions{nullptr, skip.get(), false, 0}, nullptr);
    if (TSRX_FAILED(hr)) return hr;
    // Messages, then (with COPY_SUBFOLDERS) the folders below.
    ComPtr<IMAPITable> contents;
    SizedSPropTagArray<1> idColumn{1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    hr = source->GetContentsTable(0, contents.Out());
    if (SUCCEEDED(hr))
        hr = HrQueryAllRows(contents.Get(), idColumn.get(), nullptr, nullptr, 0, &rows);
    if (TSRX_FAILED(hr)) return hr;
    std::vector<SBinary> ids;
    // Rows whose column did not come back as PR_ENTRYID are skipped. The SBinary values point into
    // rows, so rows is freed only after CopyMessages has used them.
    for (ULONG i = 0; i < rows->cRows; ++i)
        if (rows->aRow[i].lpProps[0].ulPropTag == PR_ENTRYID)
            ids.push_back(rows->aRow[i].lpProps[0].Value.bin);
    SBinaryArray list{static_cast<ULONG>(ids.size()), ids.data()};
    HRESULT copied =
        ids.empty() ? S_OK
                    : CopyMessages(nullptr, source, &list, nullptr, created.Get(), 0, nullptr, 0);
    FreeProws(rows);
    // A partial-completion warning passes this check. It is kept and returned at the end unless a
    // later step fails.
    if (TSRX_FAILED(copied)) return copied;
    if (flags & COPY_SUBFOLDERS) {
        ComPtr<IMAPITable> hierarchy;
        SizedSPropTagArray<2> cols{2, {PR_ENTRYID, PR_DISPLAY_NAME}};
        hr = source->GetHierarchyTable(0, hierarchy.Out());
        if (SUCCEEDED(hr))
            hr = HrQueryAllRows(hierarchy.Get(), cols.get(), nullptr, nullptr, 0, &rows);
        if (TSRX_FAILED(hr)) return hr;
        // The loop stops at the first child that cannot be opened or copied. A child without a
        // display name is copied under an empty name.
        for (ULONG i = 0; i < rows->cRows && SUCCEEDED(hr); ++i) {
            const SPropValue* p = rows->aRow[i].lpProps;
            if (p[0].ulPropTag != PR_ENTRYID) continue;
            ComPtr<IMAPIFolder> child;
            hr = OpenAs(source, p[0].Value.bin, IID_IMAPIFolder, 0, child.Out());
            if (SUCCEEDED(hr))
                hr = CopyOneFolder(child.Get(), created.Get(),
                                   p[1].ulPropTag == PR_DISPLAY_NAME ? p[1].Value.lpszA : "", flags,
                                   depth + 1);
        }
        FreeProws(rows);
        if (TSRX_FAILED(hr)) return hr;
    }
    return copied;
}

HRESULT CSupport::CopyFolder(LPCIID, LPVOID source, ULONG cb, LPENTRYID id, LPCIID, LPVOID dest,
                             LPTSTR newName, ULONG_PTR, LPMAPIPROGRESS, ULONG flags)
{
    if (!source || !dest || !id || !cb)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    auto* parent = static_cast<IMAPIFolder*>(source);
    auto* to = static_cast<IMAPIFolder*>(dest);
    ComPtr<IMAPIFolder> folder;
    // The folder is opened as a child of source, and only its id and its parent are used from here
    // on.
    HRESULT hr =
        OpenAs(parent, SBinary{cb, reinterpret_cast<BYTE*>(id)}, IID_IMAPIFolder, 0, folder.Out());
    if (TSRX_FAILED(hr)) return hr;
    // A folder cannot go into itself.
    LPSPropValue destId = nullptr;
    // If the destination's entry id matches the folder's own id byte for byte, the copy is
    // refused. If the id cannot be read, this check is skipped.
    if (SUCCEEDED(HrGetOneProp(to, PR_ENTRYID, &destId))) {
        bool same = destId->Value.bin.cb == cb && std::memcmp(destId->Value.bin.lpb, id, cb) == 0;
        MAPIFreeBuffer(destId);
        if (same) return TSRX_FAIL(MAPI_E_FOLDER_CYCLE, LoadText(22));
    }
    // newName is read as a narrow string. A null or empty name falls back to the source folder's
    // display name, and then to an empty name.
    std::string name = newName ? newName : "";
    if (name.empty()) {
        LPSPropValue display = nullptr;
        if (SUCCEEDED(HrGetOneProp(folder.Get(), PR_DISPLAY_NAME, &display)))
            name = display->Value.lpszA;
        MAPIFreeBuffer(display);
    }
    hr = CopyOneFolder(folder.Get(), to, name, flags, 0);
    // With FOLDER_MOVE the original is deleted, along with its messages and subfolders, only after
    // the whole copy succeeded. A partial-completion warning counts as success here.
    if (SUCCEEDED(hr) && (flags & FOLDER_MOVE))
        hr = parent->DeleteFolder(cb, id, 0, nullptr, DEL_FOLDERS | DEL_MESSAGES);
    return hr;
}

HRESULT CSupport::PrepareSubmit(LPMESSAGE message, ULONG* flags)
{
    if (!message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // Flags always come back zero. The only check is that at least one recipient row exists.
    if (flags) *flags = 0;
    ComPtr<IMAPITable> recipients;
    HRESULT hr = message->GetRecipientTable(0, recipients.Out());
    ULONG count = 0;
    if (SUCCEEDED(hr)) hr = recipients->GetRowCount(0, &count);
    if (TSRX_FAILED(hr)) return hr;
    if (count == 0) return TSRX_FAIL(MAPI_E_NO_RECIPIENTS, "the message has no recipients");
    return S_OK;
}

HRESULT CSupport::ExpandRecips(LPMESSAGE message, ULONG* flags)
{
    if (!message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // Flags always come back zero.
    if (flags) *flags = 0;
    // No distribution lists to expand here: the display lists are made.
    ComPtr<IMAPITable> recipients;
    LPSRowSet rows = nullptr;
    SizedSPropTagArray<2> cols{2, {PR_DISPLAY_NAME, PR_RECIPIENT_TYPE}};
    HRESULT hr = message->GetRecipientTable(0, recipients.Out());
    if (SUCCEEDED(hr))
        hr = HrQueryAllRows(recipients.Get(), cols.get(), nullptr, nullptr, 0, &rows);
    if (TSRX_FAILED(hr)) return hr;
    std::string lists[3];
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* p = rows->aRow[i].lpProps;
        if (p[0].ulPropTag != PR_DISPLAY_NAME || p[1].ulPropTag != PR_RECIPIENT_TYPE) continue;
        // The submitted and P1 bits are masked off. Example: MAPI_TO with MAPI_SUBMITTED set
        // counts as MAPI_TO. Other types are skipped.
        ULONG type = p[1].Value.ul & ~(MAPI_SUBMITTED | MAPI_P1);
        if (type < MAPI_TO || type > MAPI_BCC) continue;
        // MAPI_TO, MAPI_CC and MAPI_BCC go to slots 0, 1 and 2, and names are joined with "; ".
        std::string& list = lists[type - MAPI_TO];
        if (!list.empty()) list += "; ";
        list += p[0].Value.lpszA;
    }
    FreeProws(rows);
    // All three properties are set, even empty ones, so stale display lists are replaced. The
    // strings in lists back these values until SetProps returns.
    SPropValue display[3] = {
        {PR_DISPLAY_TO, 0, {}}, {PR_DISPLAY_CC, 0, {}}, {PR_DISPLAY_BCC, 0, {}}};
    for (int i = 0; i < 3; ++i)
        display[i].Value.lpszA = lists[i].data();
    return message->SetProps(3, display, nullptr);
}

// A recipient counts as failed when it carries report text or an NDR reason code but no delivery
// time. With none failed, nothing is built. Otherwise a new in-memory message gets the class
// "REPORT.<class>.NDR" (IPM.Note when the original has none), the failed recipients and the
// original embedded as an attachment, and the session delivers it.
HRESULT CSupport::StatusRecips(LPMESSAGE message, LPADRLIST list)
{
    if (!message || !list) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    std::vector<const ADRENTRY*> failed;
    for (ULONG i = 0; i < list->cEntries; ++i) {
        const ADRENTRY& e = list->aEntries[i];
        bool delivered = PpropFindProp(e.rgPropVals, e.cValues, PR_DELIVER_TIME) != nullptr;
        bool report = PpropFindProp(e.rgPropVals, e.cValues, PR_REPORT_TEXT) ||
                      PpropFindProp(e.rgPropVals, e.cValues, PR_NDR_REASON_CODE);
        if (report && !delivered) failed.push_back(&e);
    }
    if (failed.empty()) return S_OK;
    LPSPropValue subject = nullptr, cls = nullptr;
    // A missing subject or class leaves the pointer null, and the defaults below are used.
    HrGetOneProp(message, PR_SUBJECT, &subject);
    HrGetOneProp(message, PR_MESSAGE_CLASS, &cls);
    std::string originalSubject = subject ? subject->Value.lpszA : "";
    std::string reportClass =
        std::string("REPORT.") + (cls ? cls->Value.lpszA : "IPM.Note") + ".NDR";
    MAPIFreeBuffer(subject);
    MAPIFreeBuffer(cls);

    ComPtr<IMessage> report;
    HRESULT hr = CreateMemoryMessage(nullptr, report.Out());
    if (TSRX_FAILED(hr)) return hr;
    std::string text;  // each distinct reason once
    for (const ADRENTRY* e : failed) {
        const SPropValue* t = PpropFindProp(e->rgPropVals, e->cValues, PR_REPORT_TEXT);
        // Only PT_STRING8 texts are kept. A reason already contained anywhere in the text is
        // dropped, including one that is a substring of an earlier reason.
        if (t && PROP_TYPE(t->ulPropTag) == PT_STRING8 &&
            text.find(t->Value.lpszA) == std::string::npos)
            text += (text.empty() ? "" : "\r\n") + std::string(t->Value.lpszA);
    }
    std::string reportSubject = "Undeliverable: " + originalSubject;
    SPropValue props[4] = {{PR_MESSAGE_CLASS, 0, {}},
                           {PR_SUBJECT, 0, {}},
                           {PR_ORIGINAL_SUBJECT, 0, {}},
                           {PR_REPORT_TEXT, 0, {}}};
    props[0].Value.lpszA = reportClass.data();
    props[1].Value.lpszA = reportSubject.data();
    props[2].Value.lpszA = originalSubject.data();
    props[3].Value.lpszA = text.data();
    // This result gates every later step. Each one runs only while all before it succeeded.
    hr = report->SetProps(4, props, nullptr);
    // The failed recipients become the report's recipients.
    std::vector<char> buffer(CbNewADRLIST(failed.size()));
    auto* recipients = reinterpret_cast<ADRLIST*>(buffer.data());
    recipients->cEntries = static_cast<ULONG>(failed.size());
    for (size_t i = 0; i < failed.size(); ++i)
        recipients->aEntries[i] = *failed[i];
    if (SUCCEEDED(hr)) hr = report->ModifyRecipients(MODRECIP_ADD, recipients);
    // The original goes with it, as an attached message.
    ComPtr<IAttach> attach;
    ULONG num = 0;
    if (SUCCEEDED(hr)) hr = report->CreateAttach(nullptr, 0, &num, attach.Out());
    if (SUCCEEDED(hr)) {
        SPropValue method{PR_ATTACH_METHOD, 0, {}};
        method.Value.ul = ATTACH_EMBEDDED_MSG;
        hr = attach->SetProps(1, &method, nullptr);
        ComPtr<IUnknown> unknown;
        if (SUCCEEDED(hr))
            hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0,
                                      MAPI_CREATE | MAPI_MODIFY, unknown.Out());
        if (SUCCEEDED(hr)) {
            // Detach followed by Attach moves the one reference without an AddRef. The static_cast
            // relies on OpenProperty having been asked for IID_IMessage.
            ComPtr<IMessage> embedded =
                ComPtr<IMessage>::Attach(static_cast<IMessage*>(unknown.Detach()));
            hr = CopyProperties(message, embedded.Get(), CopyOptions{}, nullptr);
            // The embedded message is saved before the attachment, and the attachment before the
            // report is delivered.
            if (SUCCEEDED(hr)) hr = embedded->SaveChanges(0);
        }
        if (SUCCEEDED(hr)) hr = attach->SaveChanges(0);
    }
    if (TSRX_FAILED(hr)) return hr;
    // The report is handed over without a SaveChanges of its own.
    return session_->DeliverReport(report.Get());
}

}  // namespace

HRESULT NewSupport(std::shared_ptr<CHostSession> session, const MAPIUID& section,
                   ULONG resourceType, LPMAPISUP* support)
{
    // Every support object is made here, bound to its session, section and resource type.
    if (!support) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *support = new CSupport(std::move(session), section, resourceType);
    return S_OK;
}

}  // namespace tsrx::host
