/*
 * Copies properties between two IMAPIProp objects using only their interfaces. CopyProperties
 * takes the include list or the source's full list and drops object-typed and excluded tags. It
 * reads the values with GetProps and drops error values. MapNamed moves named ids onto the
 * destination's map, tags the destination already has can be dropped, and the rest are written
 * with SetProps. Between messages it then copies recipients and attachments, each attachment
 * through CopyProperties again; between attachments, the embedded message. With MAPI_MOVE it
 * finally deletes the copied tags from the source. CopyAllProperties and CopyListedProperties turn
 * CopyTo and CopyProps arguments into CopyOptions.
 */
#include "mapi/host/PropCopy.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/TableData.h"

namespace tsrx::host {

namespace {

// Compares ids only, ignoring types. A null list contains nothing.
bool Listed(const SPropTagArray* list, ULONG tag)
{
    if (!list) return false;
    for (ULONG i = 0; i < list->cValues; ++i)
        if (PROP_ID(list->aulPropTag[i]) == PROP_ID(tag)) return true;
    return false;
}

// Moves the named properties of values from the source's map to the
// destination's, by name.
HRESULT MapNamed(IMAPIProp* source, IMAPIProp* dest, std::vector<SPropValue>& values)
{
    // Ids 0x8000 and above are named-property ids, valid only within one object's name map.
    std::vector<ULONG> named;
    for (const SPropValue& v : values)
        if (PROP_ID(v.ulPropTag) >= 0x8000) named.push_back(v.ulPropTag);
    if (named.empty()) return S_OK;
    LPSPropTagArray tags = nullptr;
    HRESULT hr = NewTagArray(named, &tags);
    if (TSRX_FAILED(hr)) return hr;
    MapiPtr<SPropTagArray> ownedTags(tags);
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    // Each names[i] answers named[i], and is null when the source knows no name for it.
    hr = source->GetNamesFromIDs(&tags, nullptr, 0, &count, &names);
    if (TSRX_FAILED(hr)) return hr;
    MapiPtr<LPMAPINAMEID> ownedNames(names);
    // Names the source does not know cannot be carried: those values stay behind.
    std::vector<LPMAPINAMEID> known;
    // newTags only has entries for known names, so k advances only past known ones. For names [A,
    // null, B], i=0 uses k=0 and i=2 uses k=1.
    for (ULONG i = 0; i < count; ++i)
        if (names[i]) known.push_back(names[i]);
    LPSPropTagArray newTags = nullptr;
    if (!known.empty()) {
        hr = dest->GetIDsFromNames(static_cast<ULONG>(known.size()), known.data(), MAPI_CREATE,
                                   &newTags);
        if (TSRX_FAILED(hr)) return hr;
    }
    MapiPtr<SPropTagArray> ownedNew(newTags);
    std::map<ULONG, ULONG> remap;  // old id -> new id (0: drop)
    for (ULONG i = 0, k = 0; i < count; ++i) {
        ULONG newId = 0;
        if (names[i] && newTags && k < newTags->cValues &&
            PROP_TYPE(newTags->aulPropTag[k]) != PT_ERROR)
            newId = PROP_ID(newTags->aulPropTag[k]);
        if (names[i]) ++k;
        // An id with no name, or one the destination maps to PT_ERROR, maps to 0, and its value is
        // dropped below.
        remap[PROP_ID(named[i])] = newId;
    }
    std::vector<SPropValue> kept;
    // Only the tag changes. Data pointers still lead into the caller's GetProps buffer, which
    // stays alive while the copy runs.
    for (SPropValue v : values) {
        if (PROP_ID(v.ulPropTag) >= 0x8000) {
            ULONG newId = remap[PROP_ID(v.ulPropTag)];
            if (!newId) continue;
            v.ulPropTag = PROP_TAG(PROP_TYPE(v.ulPropTag), newId);
        }
        kept.push_back(v);
    }
    values.swap(kept);
    return S_OK;
}

HRESULT CopyRecipients(IMessage* source, IMessage* dest)
{
    ComPtr<IMAPITable> table;
    HRESULT hr = source->GetRecipientTable(0, table.Out());
    if (TSRX_FAILED(hr)) return hr;
    LPSRowSet rows = nullptr;
    // Reads every row with all table columns.
    hr = HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, &rows);
    if (TSRX_FAILED(hr)) return hr;
    // Row sets and address lists share their layout.
    hr = dest->ModifyRecipients(0, reinterpret_cast<LPADRLIST>(rows));
    // The rows are freed whatever ModifyRecipients returned.
    FreeProws(rows);
    return hr;
}

HRESULT CopyAttachments(IMessage* source, IMessage* dest, const CopyOptions& options)
{
    ComPtr<IMAPITable> table;
    HRESULT hr = source->GetAttachmentTable(0, table.Out());
    if (TSRX_FAILED(hr)) return hr;
    // Only PR_ATTACH_NUM is asked for, so lpProps[0] below is the attachment number.
    SizedSPropTagArray<1> cols{1, {PR_ATTACH_NUM}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(table.Get(), cols.get(), nullptr, nullptr, 0, &rows);
    if (TSRX_FAILED(hr)) return hr;
    // The loop stops at the first failure, and that HRESULT is returned.
    for (ULONG i = 0; i < rows->cRows && SUCCEEDED(hr); ++i) {
        ComPtr<IAttach> from, to;
        ULONG num = 0;
        hr = source->OpenAttach(rows->aRow[i].lpProps[0].Value.ul, nullptr, 0, from.Out());
        // The destination gives the new attachment its own number; the source's is not kept.
        if (SUCCEEDED(hr)) hr = dest->CreateAttach(nullptr, 0, &num, to.Out());
        CopyOptions inner;
        // MAPI_MOVE is stripped so that copying an attachment does not delete the source
        // attachment's properties; other flags such as MAPI_NOREPLACE carry over.
        inner.flags = options.flags & ~MAPI_MOVE;
        // Both objects are attachments here, so the nested copy also brings any embedded message.
        if (SUCCEEDED(hr)) hr = CopyProperties(from.Get(), to.Get(), inner, nullptr);
        if (SUCCEEDED(hr)) hr = to->SaveChanges(0);
    }
    FreeProws(rows);
    return hr;
}

HRESULT CopyEmbedded(IAttach* source, IAttach* dest)
{
    ComPtr<IUnknown> unknown;
    HRESULT hr = source->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unknown.Out());
    // Any failure to open is taken as no embedded message, and the copy goes on.
    if (TSRX_FAILED(hr)) return S_OK;  // no embedded message
    // Detach hands over the reference OpenProperty returned, with no extra AddRef.
    ComPtr<IMessage> from = ComPtr<IMessage>::Attach(static_cast<IMessage*>(unknown.Detach()));
    ComPtr<IUnknown> created;
    hr = dest->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                            created.Out());
    if (TSRX_FAILED(hr)) return hr;
    ComPtr<IMessage> to = ComPtr<IMessage>::Attach(static_cast<IMessage*>(created.Detach()));
    // Default options copy everything with no flags.
    hr = CopyProperties(from.Get(), to.Get(), CopyOptions{}, nullptr);
    return SUCCEEDED(hr) ? to->SaveChanges(0) : hr;
}

}  // namespace

HRESULT CopyProperties(IMAPIProp* source, IMAPIProp* dest, const CopyOptions& options,
                       LPSPropProblemArray* problems)
{
    if (problems) *problems = nullptr;
    if (!source || !dest) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    // Copying onto itself is refused before anything is read.
    if (source == dest)
        return TSRX_FAIL(MAPI_E_NO_ACCESS, "an object cannot be copied onto itself");
    LPSPropTagArray list = nullptr;
    // The include list is copied so both cases own a list freed by ownedList.
    HRESULT hr =
        options.include ? CopyTagArray(options.include, &list) : source->GetPropList(0, &list);
    if (TSRX_FAILED(hr)) return hr;
    MapiPtr<SPropTagArray> ownedList(list);
    std::vector<ULONG> wanted;
    for (ULONG i = 0; i < list->cValues; ++i) {
        ULONG tag = list->aulPropTag[i];
        // Object-typed tags are skipped here; recipients, attachments and embedded messages are
        // copied separately below.
        if (PROP_TYPE(tag) == PT_OBJECT || Listed(options.exclude, tag)) continue;
        wanted.push_back(tag);
    }
    LPSPropTagArray wantedTags = nullptr;
    hr = NewTagArray(wanted, &wantedTags);
    if (TSRX_FAILED(hr)) return hr;
    MapiPtr<SPropTagArray> ownedWanted(wantedTags);
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // An empty list skips GetProps and leaves count at 0, so no values are written.
    hr = wanted.empty() ? S_OK : source->GetProps(wantedTags, 0, &count, &values);
    if (TSRX_FAILED(hr)) return hr;
    MapiPtr<SPropValue> ownedValues(values);
    std::vector<SPropValue> copy;
    for (ULONG i = 0; i < count; ++i)
        if (PROP_TYPE(values[i].ulPropTag) != PT_ERROR) copy.push_back(values[i]);
    // Remapping comes before the MAPI_NOREPLACE check, so that check compares destination ids.
    hr = MapNamed(source, dest, copy);
    if (TSRX_FAILED(hr)) return hr;
    if (options.flags & MAPI_NOREPLACE) {
        LPSPropTagArray existing = nullptr;
        hr = dest->GetPropList(0, &existing);
        if (TSRX_FAILED(hr)) return hr;
        MapiPtr<SPropTagArray> ownedExisting(existing);
        // MAPI_NOREPLACE drops by id any value the destination already has, whatever its type.
        copy.erase(
            std::remove_if(copy.begin(), copy.end(),
                           [&](const SPropValue& v) { return Listed(existing, v.ulPropTag); }),
            copy.end());
    }
    if (!copy.empty()) {
        // Only SetProps' problems reach the caller; the object parts below fail the whole call
        // instead.
        hr = dest->SetProps(static_cast<ULONG>(copy.size()), copy.data(), problems);
        if (TSRX_FAILED(hr)) return hr;
    }

    // The parts that are objects, not values.
    ComPtr<IMessage> fromMessage, toMessage;
    // Recipients and attachments are copied only when both objects are messages.
    bool messages =
        SUCCEEDED(
            source->QueryInterface(IID_IMessage, reinterpret_cast<void**>(fromMessage.Out()))) &&
        SUCCEEDED(dest->QueryInterface(IID_IMessage, reinterpret_cast<void**>(toMessage.Out())));
    if (messages && !options.excludeMessageParts) {
        bool all = !options.include;
        // With no include list, recipients are copied unless excluded; with one, only if listed.
        if ((all && !Listed(options.exclude, PR_MESSAGE_RECIPIENTS)) ||
            Listed(options.include, PR_MESSAGE_RECIPIENTS))
            hr = CopyRecipients(fromMessage.Get(), toMessage.Get());
        // Attachments follow the same rule, and are tried only after recipients succeeded.
        if (SUCCEEDED(hr) && ((all && !Listed(options.exclude, PR_MESSAGE_ATTACHMENTS)) ||
                              Listed(options.include, PR_MESSAGE_ATTACHMENTS)))
            hr = CopyAttachments(fromMessage.Get(), toMessage.Get(), options);
        if (TSRX_FAILED(hr)) return hr;
    }
    ComPtr<IAttach> fromAttach, toAttach;
    // The embedded message is copied between attachments unless excluded, or, with an include
    // list, only if listed.
    if (SUCCEEDED(
            source->QueryInterface(IID_IAttachment, reinterpret_cast<void**>(fromAttach.Out()))) &&
        SUCCEEDED(
            dest->QueryInterface(IID_IAttachment, reinterpret_cast<void**>(toAttach.Out()))) &&
        !Listed(options.exclude, PR_ATTACH_DATA_OBJ) &&
        (!options.include || Listed(options.include, PR_ATTACH_DATA_OBJ))) {
        hr = CopyEmbedded(fromAttach.Get(), toAttach.Get());
        if (TSRX_FAILED(hr)) return hr;
    }
    // With MAPI_MOVE, the tags of wanted are deleted from the source; the result and its problems
    // are ignored.
    if ((options.flags & MAPI_MOVE) && !wanted.empty()) {
        LPSPropProblemArray ignored = nullptr;
        source->DeleteProps(wantedTags, &ignored);
        MAPIFreeBuffer(ignored);
    }
    return S_OK;
}

HRESULT CopyAllProperties(IMAPIProp* source, ULONG ciidExclude, LPCIID rgiidExclude,
                          const SPropTagArray* exclude, IMAPIProp* dest, ULONG flags,
                          LPSPropProblemArray* problems)
{
    CopyOptions options;
    options.exclude = exclude;
    options.flags = flags;
    // Of the excluded interfaces, only IID_IMessage has an effect here.
    for (ULONG i = 0; rgiidExclude && i < ciidExclude; ++i)
        if (rgiidExclude[i] == IID_IMessage) options.excludeMessageParts = true;
    return CopyProperties(source, dest, options, problems);
}

HRESULT CopyListedProperties(IMAPIProp* source, const SPropTagArray* include, IMAPIProp* dest,
                             ULONG flags, LPSPropProblemArray* problems)
{
    CopyOptions options;
    options.include = include;
    // No exclude list is set, so only include limits the copy.
    options.flags = flags;
    return CopyProperties(source, dest, options, problems);
}

}  // namespace tsrx::host
