/*
 * Converts between TNEF streams and MAPI messages in two stages through a TnefContent. TnefParse
 * reads a stream's attributes into a TnefContent, and TnefApply writes that into an IMessage;
 * TnefDecode does both. In the other direction, TnefCollect reads an IMessage into a TnefContent,
 * TnefWrite serializes it, and TnefEncode does both. Embedded messages recurse through both paths
 * as a PR_ATTACH_DATA_OBJ value: the IMessage interface identifier followed by a nested stream,
 * with parse depth bounded by kMaxDepth. The Keep/Take filters decide which properties cross in
 * each direction, and narrow strings from a stream in a foreign code page become wide before they
 * are set.
 */
#include "mapi/host/Tnef.h"

#include <cstring>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/TnefFormat.h"
#include "mapi/host/TnefProps.h"
#include "platform/CodePage.h"

namespace tsrx::host {

using namespace tnef;

namespace {

// Properties of a message's or attachment's place in its store: they mean
// nothing in another store, and a stream must not set them.
bool IsPlaceProp(ULONG tag)
{
    // Compares identifiers only, so each listed property is caught whatever type its tag carries.
    switch (PROP_ID(tag)) {
    case PROP_ID(PR_ENTRYID):
    case PROP_ID(PR_RECORD_KEY):
    case PROP_ID(PR_INSTANCE_KEY):
    case PROP_ID(PR_STORE_ENTRYID):
    case PROP_ID(PR_STORE_RECORD_KEY):
    case PROP_ID(PR_PARENT_ENTRYID):
    case PROP_ID(PR_MESSAGE_SIZE):
    case PROP_ID(PR_MESSAGE_RECIPIENTS):
    case PROP_ID(PR_MESSAGE_ATTACHMENTS):
    case PROP_ID(PR_HASATTACH):
    case PROP_ID(PR_OBJECT_TYPE):
    case PROP_ID(PR_ACCESS):
    case PROP_ID(PR_ACCESS_LEVEL):
    case PROP_ID(PR_STORE_SUPPORT_MASK):
    case PROP_ID(PR_ROWID):
    case PROP_ID(PR_ATTACH_NUM): return true;
    default:
        // The provider's secure range holds secrets such as passwords.
        return PROP_ID(tag) >= MAPI_SECURE_PROP_FIRST && PROP_ID(tag) <= MAPI_SECURE_PROP_LAST;
    }
}

// The class travels in attMessageClass; a stream that also lists it among
// the properties is read with it.
bool KeepMessageProp(ULONG tag)
{
    // Used when collecting: the class is left out of the list because TnefCollect reads it apart
    // and TnefWrite emits it as attMessageClass.
    return !IsPlaceProp(tag) && PROP_ID(tag) != PROP_ID(PR_MESSAGE_CLASS);
}
// Used when applying: unlike KeepMessageProp it lets PR_MESSAGE_CLASS through, so a class in the
// stream's list is set after the one from attMessageClass and replaces it.
bool TakeMessageProp(ULONG tag) { return !IsPlaceProp(tag); }
bool KeepAttachProp(ULONG tag)
{
    // Attachment data travels apart: binary data as attAttachData, an embedded message as the
    // PR_ATTACH_DATA_OBJ value TnefWrite adds itself.
    return !IsPlaceProp(tag) && PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_BIN) &&
           PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_OBJ);
}
// A recipient's entry identifier is its address, not a place: it travels.
bool KeepRecipientProp(ULONG tag)
{
    // Drops only the row identifier, the instance key and the secure range, keeping the other
    // identifiers IsPlaceProp would drop.
    return PROP_ID(tag) != PROP_ID(PR_ROWID) && PROP_ID(tag) != PROP_ID(PR_INSTANCE_KEY) &&
           (PROP_ID(tag) < MAPI_SECURE_PROP_FIRST || PROP_ID(tag) > MAPI_SECURE_PROP_LAST);
}

std::string CString(std::string_view data)
{
    // With no NUL, find gives npos and substr takes everything: "Memo\0xx" and "Memo" both give
    // "Memo".
    const size_t end = data.find('\0');
    return std::string(data.substr(0, end));
}

// Declared ahead because ParseStream and ParseAttachProps call each other for embedded messages.
HRESULT ParseStream(std::string_view stream, TnefContent& content, int depth);

HRESULT ParseAttachProps(std::string_view data, TnefAttachment& attach, int depth)
{
    CTnefReader reader(data);
    // Reads the attAttachment value into attach.props, then takes the first PR_ATTACH_DATA_OBJ out
    // of it: an embedded message becomes attach.embedded, while binary data fills attach.data only
    // if attAttachData did not.
    HRESULT hr = ParsePropList(reader, attach.props);
    if (TSRX_FAILED(hr)) return hr;
    for (auto it = attach.props.begin(); it != attach.props.end(); ++it) {
        if (PROP_ID(it->tag) != PROP_ID(PR_ATTACH_DATA_OBJ)) continue;
        // An embedded message: the interface identifier, then its own stream.
        if (PROP_TYPE(it->tag) == PT_OBJECT && it->values.size() == 1 &&
            it->values[0].size() > 16 &&
            std::memcmp(it->values[0].data(), &IID_IMessage, 16) == 0) {
            // depth is 0 for the outermost stream; a nested stream at depth kMaxDepth is still
            // read, and one beyond it fails the whole parse.
            if (depth + 1 > kMaxDepth)
                return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF messages nested too deep");
            auto embedded = std::make_unique<TnefContent>();
            // Skipping the 16-byte identifier makes the nested stream start at its signature.
            hr = ParseStream(std::string_view(it->values[0]).substr(16), *embedded, depth + 1);
            if (TSRX_FAILED(hr)) return hr;
            attach.embedded = std::move(embedded);
        } else if (PROP_TYPE(it->tag) == PT_BINARY && it->values.size() == 1) {
            // Some writers give attached OLE data here instead of in attAttachData.
            if (!attach.data) attach.data = it->values[0];
        }
        // Erasing invalidates the iterator, so the loop stops here; only the first
        // PR_ATTACH_DATA_OBJ is handled.
        attach.props.erase(it);
        break;
    }
    return S_OK;
}

HRESULT ParseStream(std::string_view stream, TnefContent& content, int depth)
{
    CTnefReader reader(stream);
    uint32_t signature = 0;
    // A stream is a 32-bit signature, a 16-bit key, then attributes until the data ends.
    if (!reader.U32(signature) || signature != kSignature)
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "not a TNEF stream");
    if (!reader.U16(content.key)) return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF stream cut short");
    TnefAttachment* attach = nullptr;
    while (reader.Left()) {
        std::string_view level, data;
        uint32_t id = 0, size = 0;
        uint16_t checksum = 0;
        // Each attribute is a level byte, a 32-bit identifier, a 32-bit size, that many bytes of
        // data and a 16-bit checksum of the data alone. Any read that fails ends the parse.
        if (!reader.Bytes(1, level) || !reader.U32(id) || !reader.U32(size) ||
            !reader.Bytes(size, data) || !reader.U16(checksum))
            return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF attribute cut short");
        if (Checksum(data) != checksum)
            return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF attribute fails its checksum");
        HRESULT hr = S_OK;
        // Unknown identifiers at either level are passed over, so attributes this code does not
        // use do not stop the parse.
        if (static_cast<uint8_t>(level[0]) == kLevelMessage) {
            switch (id) {
            case attOemCodepage:
                // Only the first four bytes are read; a shorter value leaves codePage as it was.
                if (data.size() >= 4) {
                    CTnefReader value(data);
                    value.U32(content.codePage);
                }
                break;
            case attMessageClass: content.messageClass = CString(data); break;
            case attSubject: content.subject = CString(data); break;
            // The body is kept whole, with any terminator, while class and subject stop at their
            // first NUL.
            case attBody: content.body = std::string(data); break;
            case attMsgProps: {
                CTnefReader props(data);
                hr = ParsePropList(props, content.props);
                break;
            }
            // A 32-bit row count, then that many property lists read back to back from the same
            // reader.
            case attRecipTable: {
                CTnefReader rows(data);
                uint32_t count = 0;
                if (!rows.U32(count))
                    return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF recipients cut short");
                for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
                    TnefPropList row;
                    hr = ParsePropList(rows, row);
                    content.recipients.push_back(std::move(row));
                }
                break;
            }
            default: break;
            }
        } else if (static_cast<uint8_t>(level[0]) == kLevelAttachment) {
            // attAttachRenddata opens a new attachment, and every later attachment-level attribute
            // goes to the one opened last. Its render type and position are read from the start of
            // the value; a shorter value leaves them as constructed.
            if (id == attAttachRenddata) {
                content.attachments.emplace_back();
                // A pointer into the vector: a later emplace_back may move the elements, but
                // attach is then reset to the new back.
                attach = &content.attachments.back();
                CTnefReader value(data);
                value.U16(attach->renderType);
                value.U32(attach->renderPosition);
            } else if (!attach) {
                return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF attachment attribute before its start");
            } else if (id == attAttachTitle) {
                attach->title = CString(data);
            } else if (id == attAttachData) {
                attach->data = std::string(data);
            } else if (id == attAttachment) {
                // The current depth is passed on so messages nested inside the attachment count
                // toward kMaxDepth.
                hr = ParseAttachProps(data, *attach, depth);
            }
        } else {
            return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "TNEF attribute of unknown level");
        }
        if (TSRX_FAILED(hr)) return hr;
    }
    return S_OK;
}

// Narrow strings of a stream written in another code page become wide.
TnefPropList InOurCodePage(const TnefPropList& props, uint32_t codePage)
{
    platform::CMMLang lang;
    std::string charset;
    // The list comes back unchanged when the code page is 0, is this machine's default ANSI page,
    // or is unknown to the code page service; otherwise a copy is converted.
    if (!codePage || codePage == lang.GetDefaultANSIPage() ||
        TSRX_FAILED(lang.GetCodepageInfo(codePage, charset)))
        return props;
    TnefPropList out = props;
    for (TnefProp& prop : out) {
        if ((PROP_TYPE(prop.tag) & ~MV_FLAG) != PT_STRING8) continue;
        // The multi-value flag is kept, so PT_MV_STRING8 becomes PT_MV_UNICODE and PT_STRING8
        // becomes PT_UNICODE.
        prop.tag = CHANGE_PROP_TYPE(prop.tag, (PROP_TYPE(prop.tag) & MV_FLAG) | PT_UNICODE);
        for (std::string& value : prop.values) {
            std::u16string wide;
            // Each value is cut at its NUL, converted, and stored as 16-bit units plus a 0 unit:
            // "hé" becomes three units, six bytes. A failed conversion leaves only the terminating
            // unit.
            if (TSRX_FAILED(platform::MMConvert2Unicode(charset, CString(value), wide)))
                wide.clear();
            value.clear();
            for (char16_t c : wide)
                PutU16(value, c);
            PutU16(value, 0);
        }
    }
    return out;
}

TnefProp StringProp(ULONG tag, const std::string& text)
{
    TnefProp prop;
    prop.tag = tag;
    // Narrow values are held with their terminator, the form CString and InOurCodePage read.
    prop.values.push_back(text + '\0');
    return prop;
}

HRESULT ApplyAttachment(const TnefAttachment& source, uint32_t codePage, IMessage* message)
{
    ComPtr<IAttach> attach;
    ULONG number = 0;
    // Creates one attachment and sets the properties of the older attributes, then the stream's
    // list through KeepAttachProp. It then fills any embedded message and saves.
    HRESULT hr = message->CreateAttach(nullptr, 0, &number, attach.Out());
    if (TSRX_FAILED(hr)) return hr;
    // The older attributes first, so that the property list overrides them.
    TnefPropList base;
    TnefProp method;
    method.tag = PR_ATTACH_METHOD;
    // 5 is the method value CollectAttachment opens as an embedded message; every other attachment
    // gets 1. This value and the rendering position are stored as four raw bytes of the host
    // integer.
    const uint32_t kind = source.embedded ? 5 : 1;
    method.values.emplace_back(reinterpret_cast<const char*>(&kind), 4);
    base.push_back(method);
    TnefProp position;
    position.tag = PR_RENDERING_POSITION;
    position.values.emplace_back(reinterpret_cast<const char*>(&source.renderPosition), 4);
    base.push_back(position);
    if (!source.title.empty()) base.push_back(StringProp(PR_ATTACH_FILENAME, source.title));
    if (source.data) {
        TnefProp data;
        data.tag = PR_ATTACH_DATA_BIN;
        data.values.push_back(*source.data);
        base.push_back(data);
    }
    // Applied in this order so that values in the property list, set second, replace those derived
    // from the older attributes.
    hr = ApplyProps(attach.Get(), InOurCodePage(base, codePage), nullptr);
    if (SUCCEEDED(hr))
        hr = ApplyProps(attach.Get(), InOurCodePage(source.props, codePage), KeepAttachProp);
    if (SUCCEEDED(hr) && source.embedded) {
        ComPtr<IMessage> embedded;
        // The embedded message is created through the attachment and filled by TnefApply. It is
        // saved before the attachment's own SaveChanges.
        hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                  reinterpret_cast<LPUNKNOWN*>(embedded.Out()));
        if (SUCCEEDED(hr)) hr = TnefApply(*source.embedded, embedded.Get());
        if (SUCCEEDED(hr)) hr = embedded->SaveChanges(0);
    }
    if (SUCCEEDED(hr)) hr = attach->SaveChanges(0);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

HRESULT ApplyRecipients(const TnefContent& content, IMessage* message)
{
    // With no recipients, ModifyRecipients is not called at all.
    if (content.recipients.empty()) return S_OK;
    const size_t rows = content.recipients.size();
    // Room for the ADRLIST header plus one entry per row. It is zeroed so cEntries starts at 0 and
    // every entry starts with no values.
    const ULONG size = static_cast<ULONG>(offsetof(ADRLIST, aEntries) + sizeof(ADRENTRY) * rows);
    LPADRLIST list = nullptr;
    HRESULT hr = MAPIAllocateBuffer(size, reinterpret_cast<void**>(&list));
    if (TSRX_FAILED(hr)) return hr;
    std::memset(list, 0, size);
    for (const TnefPropList& row : content.recipients) {
        ADRENTRY& entry = list->aEntries[list->cEntries];
        // A row whose values cannot be made is skipped, and its slot is reused by the next row.
        // With three rows and the second failing, cEntries ends at 2, holding the first and third.
        if (TSRX_FAILED(MakeValues(message, InOurCodePage(row, content.codePage), KeepRecipientProp,
                                   entry.cValues, entry.rgPropVals)))
            continue;
        ++list->cEntries;
    }
    hr = message->ModifyRecipients(MODRECIP_ADD, list);
    // The list and its entries' values are freed whether or not ModifyRecipients succeeded.
    FreePadrlist(list);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

// Writes the layout ParseStream reads: level byte, identifier, size, data, then the checksum of
// the data.
void WriteAttribute(std::string& out, uint8_t level, uint32_t id, std::string_view data)
{
    out += static_cast<char>(level);
    PutU32(out, id);
    PutU32(out, static_cast<uint32_t>(data.size()));
    out.append(data);
    PutU16(out, Checksum(data));
}

std::string U32Bytes(uint32_t value)
{
    std::string out;
    PutU32(out, value);
    return out;
}

std::string NarrowOf(const TnefPropList& props, ULONG id)
{
    // Takes the first single-valued PT_STRING8 with identifier id, cut at its NUL; returns empty
    // when none matches.
    for (const TnefProp& prop : props)
        if (PROP_ID(prop.tag) == id && PROP_TYPE(prop.tag) == PT_STRING8 && prop.values.size() == 1)
            return CString(prop.values[0]);
    return {};
}

HRESULT CollectAttachment(IMessage* message, ULONG number, TnefAttachment& out)
{
    ComPtr<IAttach> attach;
    // Fills out with the fields of the older attributes and the KeepAttachProp-filtered list, and
    // recurses into an embedded message.
    HRESULT hr = message->OpenAttach(number, nullptr, 0, attach.Out());
    if (TSRX_FAILED(hr)) return hr;
    // The title in narrow form, for readers of the older attributes.
    SizedSPropTagArray<5> tags{5,
                               {PR_ATTACH_METHOD, PR_RENDERING_POSITION, PR_ATTACH_DATA_BIN,
                                PR_ATTACH_LONG_FILENAME, PR_ATTACH_FILENAME}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    hr = attach->GetProps(tags.get(), 0, &count, &values);
    if (TSRX_FAILED(hr)) return TSRX_FAIL(hr, "attachment properties for TNEF not read");
    // Defaults to 1 when the method is not returned, so such an attachment then needs binary data.
    LONG method = 1;
    for (ULONG i = 0; i < count; ++i) {
        const SPropValue& value = values[i];
        // Exact tag comparisons skip values that GetProps returned as errors for missing
        // properties.
        if (value.ulPropTag == PR_ATTACH_METHOD) method = value.Value.l;
        if (value.ulPropTag == PR_RENDERING_POSITION) out.renderPosition = value.Value.ul;
        if (value.ulPropTag == PR_ATTACH_DATA_BIN)
            out.data =
                std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
        if (value.ulPropTag == PR_ATTACH_LONG_FILENAME && value.Value.lpszA)
            out.title = value.Value.lpszA;
        // The long file name wins: the short name is taken only while no title has been set.
        if (value.ulPropTag == PR_ATTACH_FILENAME && value.Value.lpszA && out.title.empty())
            out.title = value.Value.lpszA;
    }
    MAPIFreeBuffer(values);
    // Only method 6 is marked as OLE rendering; every other method is written as a file.
    out.renderType = method == 6 ? kRenderOle : kRenderFile;
    hr = CollectProps(attach.Get(), KeepAttachProp, out.props);
    if (TSRX_FAILED(hr)) return hr;
    // An embedded message is opened without write flags, collected recursively with key 0, and
    // needs no binary data. Any other method without PR_ATTACH_DATA_BIN fails, and TnefCollect
    // then leaves the attachment out.
    if (method == 5) {
        ComPtr<IMessage> embedded;
        hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0,
                                  reinterpret_cast<LPUNKNOWN*>(embedded.Out()));
        if (TSRX_FAILED(hr)) return hr;
        out.embedded = std::make_unique<TnefContent>();
        hr = TnefCollect(embedded.Get(), 0, *out.embedded);
        if (TSRX_FAILED(hr)) return hr;
    } else if (!out.data) {
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "attachment without data for TNEF");
    }
    return S_OK;
}

}  // namespace

HRESULT TnefParse(std::string_view stream, TnefContent& content)
{
    // Resetting first keeps fields of an earlier parse from surviving in content.
    content = TnefContent{};
    return ParseStream(stream, content, 0);
}

HRESULT TnefApply(const TnefContent& content, IMessage* message)
{
    // Class, subject and body from the older attributes go in first and unfiltered, so the
    // property list applied after them can override them.
    TnefPropList base;
    if (!content.messageClass.empty())
        base.push_back(StringProp(PR_MESSAGE_CLASS, content.messageClass));
    if (content.subject) base.push_back(StringProp(PR_SUBJECT, *content.subject));
    if (content.body) base.push_back(StringProp(PR_BODY, *content.body));
    HRESULT hr = ApplyProps(message, InOurCodePage(base, content.codePage), nullptr);
    if (SUCCEEDED(hr))
        hr = ApplyProps(message, InOurCodePage(content.props, content.codePage), TakeMessageProp);
    if (TSRX_FAILED(hr)) return hr;
    // A recipient failure fails the whole apply, unlike a failed attachment below.
    hr = ApplyRecipients(content, message);
    if (TSRX_FAILED(hr)) return hr;
    // One attachment that does not go in leaves the others to go in.
    for (const TnefAttachment& attach : content.attachments)
        if (TSRX_FAILED(ApplyAttachment(attach, content.codePage, message)))
            TSRX_LOG(LOG_CONVERTER, "a TNEF attachment was not added");
    // Returns S_OK even when every attachment failed.
    return S_OK;
}

HRESULT TnefCollect(IMessage* message, uint16_t key, TnefContent& content)
{
    content = TnefContent{};
    content.key = key;
    // The default ANSI page is written as attOemCodepage, so on a machine with the same default
    // InOurCodePage converts nothing.
    content.codePage = platform::CMMLang().GetDefaultANSIPage();
    HRESULT hr = CollectProps(message, KeepMessageProp, content.props);
    if (TSRX_FAILED(hr)) return hr;
    // Read apart because KeepMessageProp keeps PR_MESSAGE_CLASS out of content.props.
    LPSPropValue cls = nullptr;
    if (SUCCEEDED(HrGetOneProp(message, PR_MESSAGE_CLASS, &cls)) && cls->Value.lpszA)
        content.messageClass = cls->Value.lpszA;
    if (cls) MAPIFreeBuffer(cls);

    ComPtr<IMAPITable> table;
    hr = message->GetRecipientTable(MAPI_UNICODE, table.Out());
    if (TSRX_FAILED(hr)) return hr;
    for (;;) {
        LPSRowSet rows = nullptr;
        // Rows come in batches of up to 100. The loop ends on an empty batch or on a failed query,
        // keeping the rows gathered so far.
        if (TSRX_FAILED(table->QueryRows(100, 0, &rows)) || !rows) break;
        const bool done = rows->cRows == 0;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            TnefPropList row;
            if (SUCCEEDED(CollectValues(message, rows->aRow[i].cValues, rows->aRow[i].lpProps,
                                        KeepRecipientProp, row)))
                content.recipients.push_back(std::move(row));
        }
        FreeProws(rows);
        if (done) break;
    }

    ComPtr<IMAPITable> attachments;
    hr = message->GetAttachmentTable(0, attachments.Out());
    if (TSRX_FAILED(hr)) return hr;
    SizedSPropTagArray<1> columns{1, {PR_ATTACH_NUM}};
    // Only the number is needed; rows whose first value is not a PR_ATTACH_NUM, such as an error
    // value, are skipped below.
    attachments->SetColumns(columns.get(), 0);
    for (;;) {
        LPSRowSet rows = nullptr;
        if (TSRX_FAILED(attachments->QueryRows(100, 0, &rows)) || !rows) break;
        const bool done = rows->cRows == 0;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SPropValue& num = rows->aRow[i].lpProps[0];
            if (num.ulPropTag != PR_ATTACH_NUM) continue;
            TnefAttachment attach;
            // An attachment that cannot be packed is left out, not the message.
            if (SUCCEEDED(CollectAttachment(message, num.Value.ul, attach)))
                content.attachments.push_back(std::move(attach));
            else
                TSRX_LOG(LOG_CONVERTER, "attachment %u left out of TNEF", num.Value.ul);
        }
        FreeProws(rows);
        if (done) break;
    }
    return S_OK;
}

void TnefWrite(const TnefContent& content, std::string& stream)
{
    // Written in the order ParseStream expects; the key is copied from content, so parsing gives
    // it back.
    PutU32(stream, kSignature);
    PutU16(stream, content.key);
    WriteAttribute(stream, kLevelMessage, attTnefVersion, U32Bytes(kVersion));
    // The code page is followed by a second 32-bit zero.
    WriteAttribute(stream, kLevelMessage, attOemCodepage, U32Bytes(content.codePage) + U32Bytes(0));
    if (!content.messageClass.empty())
        WriteAttribute(stream, kLevelMessage, attMessageClass, content.messageClass + '\0');
    if (!content.recipients.empty()) {
        std::string rows = U32Bytes(static_cast<uint32_t>(content.recipients.size()));
        for (const TnefPropList& row : content.recipients)
            WritePropList(row, rows);
        WriteAttribute(stream, kLevelMessage, attRecipTable, rows);
    }
    std::string props;
    WritePropList(content.props, props);
    // attMsgProps is written even when the list is empty.
    WriteAttribute(stream, kLevelMessage, attMsgProps, props);

    for (const TnefAttachment& attach : content.attachments) {
        std::string render;
        PutU16(render, attach.renderType);
        PutU32(render, attach.renderPosition);
        // The 16-bit type and 32-bit position are padded with zeros to kRenddataSize.
        render.append(kRenddataSize - render.size(), '\0');
        WriteAttribute(stream, kLevelAttachment, attAttachRenddata, render);
        std::string title = attach.title;
        // Without a title, the narrow display name from the property list is used, possibly empty;
        // the title is always written with a terminator.
        if (title.empty()) title = NarrowOf(attach.props, PROP_ID(PR_DISPLAY_NAME));
        WriteAttribute(stream, kLevelAttachment, attAttachTitle, title + '\0');
        if (attach.data) WriteAttribute(stream, kLevelAttachment, attAttachData, *attach.data);
        TnefPropList list = attach.props;
        if (attach.embedded) {
            TnefProp object;
            object.tag = PR_ATTACH_DATA_OBJ;
            // The value is the 16-byte interface identifier followed by the stream the recursive
            // TnefWrite appends, the form ParseAttachProps looks for.
            std::string nested(reinterpret_cast<const char*>(&IID_IMessage), 16);
            TnefWrite(*attach.embedded, nested);
            object.values.push_back(std::move(nested));
            list.push_back(std::move(object));
        }
        std::string attachProps;
        WritePropList(list, attachProps);
        WriteAttribute(stream, kLevelAttachment, attAttachment, attachProps);
    }
}

HRESULT TnefDecode(std::string_view stream, IMessage* message)
{
    TnefContent content;
    // A stream that fails to parse leaves message untouched, since nothing is applied until the
    // whole stream is read.
    HRESULT hr = TnefParse(stream, content);
    if (TSRX_FAILED(hr)) return hr;
    return TnefApply(content, message);
}

HRESULT TnefEncode(IMessage* message, uint16_t key, std::string& stream)
{
    TnefContent content;
    HRESULT hr = TnefCollect(message, key, content);
    if (TSRX_FAILED(hr)) return hr;
    // Only reached when collecting succeeded; TnefWrite appends, so bytes already in stream stay
    // before the new signature.
    TnefWrite(content, stream);
    return S_OK;
}

}  // namespace tsrx::host
