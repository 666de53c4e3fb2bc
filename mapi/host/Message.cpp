/*
 * Implements in-memory IMessage and IAttach objects over copy-on-write content, plus free
 * functions that create, load, stream-back and serialize such messages. CPropObject supplies the
 * IMAPIProp methods once and reaches the concrete class through Self() for its bag, named-property
 * map, lock, computed values, sub-objects and save. A message reads shared stored content until
 * its first change, when Write copies it. SaveChanges hands the content to a save hook, which
 * either encodes it back into a stream or, for an embedded message, places it in the attachment
 * that opened it. An attachment likewise copies on first change and puts its data into the
 * parent's attachment map only on its own SaveChanges. Every object of one tree locks the
 * recursive mutex held in the top message's content.
 */
#include "mapi/host/Message.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/MessageData.h"
#include "mapi/host/PropCopy.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/host/TableData.h"
#include "mapi/host/Utf16.h"

namespace tsrx::host {

namespace {

using TreeGuard = std::lock_guard<std::recursive_mutex>;

// IMAPIProp over a property bag, for messages and attachments. Derived
// supplies ReadBag(), WriteBag() (which makes the object's own copy at its
// first change), Names(), Lock(), Computed(), ComputedIds(), OpenObject()
// and Save().
template <typename Derived, typename Interface>
class CPropObject : public CUnknown<Derived, Interface> {
public:
    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                           LPMAPIERROR* lppMAPIError) override
    {
        // Only hResult and ulFlags are passed on; nothing recorded by earlier calls on this object
        // takes part in the error that is built.
        return BuildMapiError(hResult, ulFlags, lppMAPIError);
    }
    HRESULT STDMETHODCALLTYPE SaveChanges(ULONG ulFlags) override
    {
        // The lock is the tree's recursive mutex (an attachment reaches it through its parent), so
        // a save cannot interleave with changes made through a sibling object, and nested calls
        // under the same lock do not deadlock.
        TreeGuard guard(Self().Lock());
        return Self().Save(ulFlags);
    }
    HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags,
                                       ULONG* lpcValues, LPSPropValue* lppPropArray) override
    {
        TreeGuard guard(Self().Lock());
        // The bag receives the derived object's computed-value callback and the list of computed
        // ids alongside its stored values, so values such as PR_OBJECT_TYPE are answered without
        // ever being stored.
        return Self().ReadBag().GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray,
                                         Computer(), Self().ComputedIds());
    }
    HRESULT STDMETHODCALLTYPE GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override
    {
        TreeGuard guard(Self().Lock());
        return Self().ReadBag().GetPropList(ulFlags, lppPropTagArray, Computer(),
                                            Self().ComputedIds());
    }
    HRESULT STDMETHODCALLTYPE OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions,
                                           ULONG ulFlags, LPUNKNOWN* lppUnk) override
    {
        // The output is cleared only after the arguments are checked, so every later failure
        // leaves the caller holding null.
        if (!lpiid || !lppUnk) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        *lppUnk = nullptr;
        TreeGuard guard(Self().Lock());
        // The derived class gets the first chance: tables on a message, an embedded message on an
        // attachment. Only MAPI_E_NO_SUPPORT falls through to a stream; any other result, success
        // or failure, is returned as it is.
        HRESULT hr = Self().OpenObject(ulPropTag, *lpiid, ulFlags, lppUnk);
        if (hr != MAPI_E_NO_SUPPORT) return hr;
        // Once the derived class has declined the property, the only remaining interface is
        // IStream; any other is refused.
        if (!(*lpiid == IID_IStream))
            return TSRX_FAIL(MAPI_E_INTERFACE_NOT_SUPPORTED, "property has no such interface");
        (void)ulInterfaceOptions;
        return OpenStream(ulPropTag, ulFlags, lppUnk);
    }
    HRESULT STDMETHODCALLTYPE SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                       LPSPropProblemArray* lppProblems) override
    {
        if (lppProblems) *lppProblems = nullptr;
        // A zero count with a null array is accepted, but WriteBag still runs, so even an empty
        // SetProps makes the object take its own copy.
        if (cValues && !lpPropArray)
            return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        TreeGuard guard(Self().Lock());
        CPropBag* bag = nullptr;
        HRESULT made = Self().WriteBag(bag);
        if (TSRX_FAILED(made)) return made;
        // A named property must be mapped first, or the message could not
        // carry it to another store.
        std::vector<SPropProblem> problems;
        // Values are applied one at a time, so one bad entry becomes a problem entry while the
        // other entries still take effect.
        for (ULONG i = 0; i < cValues; ++i) {
            NamedProp name;
            ULONG id = PROP_ID(lpPropArray[i].ulPropTag);
            // Ids from kFirstId upward are named-property ids; such an id with no name in the
            // tree's map is reported as MAPI_E_UNEXPECTED_ID and skipped, and the remaining values
            // are still set.
            if (id >= CNamedPropMap::kFirstId && !Self().Names()->NameOf(id, name)) {
                problems.push_back(SPropProblem{i, lpPropArray[i].ulPropTag, MAPI_E_UNEXPECTED_ID});
                continue;
            }
            LPSPropProblemArray one = nullptr;
            // Because each call sets a single value, any problem the bag reports sits at index 0
            // of its array and is recorded here with the caller's index i. A hard failure returns
            // at once, leaving the earlier values already set.
            HRESULT hr = bag->SetProps(1, &lpPropArray[i], &one);
            if (TSRX_FAILED(hr)) return hr;
            if (one)
                problems.push_back(
                    SPropProblem{i, lpPropArray[i].ulPropTag, one->aProblem[0].scode});
            // The one-entry problem array is freed once its scode has been copied into problems.
            MAPIFreeBuffer(one);
        }
        // The problem array is built only when the caller asks for one; otherwise problems are
        // dropped and the call succeeds.
        return lppProblems ? MakeProblems(problems, lppProblems) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray lpPropTagArray,
                                          LPSPropProblemArray* lppProblems) override
    {
        TreeGuard guard(Self().Lock());
        CPropBag* bag = nullptr;
        // Deletion, like setting, works on the object's own copy, made here if it does not exist
        // yet.
        HRESULT hr = Self().WriteBag(bag);
        if (TSRX_FAILED(hr)) return hr;
        return bag->DeleteProps(lpPropTagArray, lppProblems);
    }
    HRESULT STDMETHODCALLTYPE CopyTo(ULONG ciidExclude, LPCIID rgiidExclude,
                                     LPSPropTagArray lpExcludeProps, ULONG_PTR, LPMAPIPROGRESS,
                                     LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                                     LPSPropProblemArray* lppProblems) override
    {
        if (!lpDestObj) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        (void)lpInterface;
        // The destination is treated as IMAPIProp whatever lpInterface names; the UI handle and
        // progress arguments are not used.
        return CopyAllProperties(this, ciidExclude, rgiidExclude, lpExcludeProps,
                                 static_cast<IMAPIProp*>(lpDestObj), ulFlags, lppProblems);
    }
    HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR, LPMAPIPROGRESS,
                                        LPCIID, LPVOID lpDestObj, ULONG ulFlags,
                                        LPSPropProblemArray* lppProblems) override
    {
        if (!lpDestObj || !lpIncludeProps)
            return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        // Unlike CopyTo, an include list is required; a null list is refused rather than meaning
        // all properties.
        return CopyListedProperties(this, lpIncludeProps, static_cast<IMAPIProp*>(lpDestObj),
                                    ulFlags, lppProblems);
    }
    HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid,
                                              ULONG ulFlags, ULONG* lpcPropNames,
                                              LPMAPINAMEID** lpppPropNames) override
    {
        // Names are looked up in the tree's shared map without taking the tree lock, as is the
        // case for the reverse lookup below.
        return GetNamesFromIDsIn(*Self().Names(), lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames,
                                 lpppPropNames);
    }
    HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames,
                                              ULONG ulFlags, LPSPropTagArray* lppPropTags) override
    {
        return GetIDsFromNamesIn(*Self().Names(), cPropNames, lppPropNames, ulFlags, lppPropTags);
    }

protected:
    ~CPropObject() = default;
    Derived& Self() { return *static_cast<Derived*>(this); }
    ComputedProp Computer()
    {
        // The callback captures this, so it is only valid while the object lives; it is used
        // within the GetProps and GetPropList calls that create it.
        return [this](ULONG id, SPropValue& v) { return Self().Computed(id, v); };
    }

    // A stream on a binary or string property; with MAPI_MODIFY the
    // content goes back into the property on Commit or release.
    HRESULT OpenStream(ULONG tag, ULONG flags, LPUNKNOWN* out)
    {
        ULONG type = PROP_TYPE(tag);
        // Only these three types have a byte form that a stream can carry; any other type fails
        // before anything is read.
        if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE)
            return TSRX_FAIL(MAPI_E_INVALID_TYPE,
                             "only binary and string properties open as streams");
        // A binary value stored from a stream is shared with the new stream
        // until either changes.
        SharedBytes shared;
        std::string content;
        // With MAPI_CREATE the stream starts empty whatever the property held; otherwise the
        // property must exist.
        if (!(flags & MAPI_CREATE)) {
            const SPropValue* v = Self().ReadBag().Find(tag);
            if (!v) return TSRX_FAIL(MAPI_E_NOT_FOUND, "property not found");
            // For a binary value the bag may hold shared bytes from an earlier stream commit; then
            // the new stream reuses them and content stays empty. Otherwise the bytes are copied,
            // and a Unicode string yields its UTF-16 units without terminator, two bytes each, so
            // five characters give ten bytes.
            if (type == PT_BINARY && !(shared = Self().ReadBag().FindBytes(tag)))
                content.assign(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb);
            else if (type == PT_STRING8)
                content = v->Value.lpszA;
            else if (type == PT_UNICODE)
                content.assign(reinterpret_cast<const char*>(v->Value.lpszW),
                               2 * WideLength(v->Value.lpszW));
        }
        // commit is left empty unless MAPI_MODIFY or MAPI_CREATE is given, so without one of them
        // the stream has no path back into the property.
        StreamCommit commit;
        if (flags & (MAPI_MODIFY | MAPI_CREATE)) {
            // The commit holds a counted reference to the object, keeping it alive for as long as
            // the stream may still commit, even after the caller releases the object.
            ComPtr<Derived> self(&Self(), true);
            commit = [self, tag, type](const SharedBytes& data) {
                // The commit runs later, outside OpenStream, so it takes the tree lock itself and
                // asks for the write bag again, which copies stored content at that moment if the
                // object has not changed since.
                TreeGuard guard(self->Lock());
                CPropBag* bag = nullptr;
                HRESULT made = self->WriteBag(bag);
                if (TSRX_FAILED(made)) return made;
                // Binary data goes in as shared bytes, so a later stream on this property can
                // reuse them instead of copying.
                if (type == PT_BINARY) return bag->PutBytes(tag, data);
                SPropValue v{tag, 0, {}};
                std::string narrow;
                std::u16string wide;
                // A narrow string keeps the bytes up to the first zero byte or the end of the
                // data, so writing "ab", a zero byte and "cd" stores "ab".
                if (type == PT_STRING8) {
                    // up to a terminator written into the stream
                    narrow.assign(data->Data(), strnlen(data->Data(), data->Size()));
                    v.Value.lpszA = narrow.data();
                } else {
                    // Wide data is cut to whole code units, so seven bytes give three units, and
                    // the next line then cuts it at the first zero unit by reassigning from c_str.
                    wide.assign(reinterpret_cast<const char16_t*>(data->Data()), data->Size() / 2);
                    wide = wide.c_str();
                    v.Value.lpszW = wide.data();
                }
                return bag->Put(v);
            };
        }
        LPSTREAM stream = nullptr;
        // Shared bytes are only set for a binary property opened without MAPI_CREATE; every other
        // case streams the copied content.
        HRESULT hr = shared
                         ? CreateSharedMemoryStream(std::move(shared), std::move(commit), &stream)
                         : CreateMemoryStream(std::move(content), std::move(commit), &stream);
        *out = stream;
        return hr;
    }
};

class CMessage;

// An attachment object reads the stored attachment until its first change
// makes a copy of its own: its changes, and those of an embedded message
// saved into it, reach the parent message only with the attachment's
// SaveChanges.
class CAttach final : public CPropObject<CAttach, IAttach> {
public:
    // stored may be the parent's saved data or, for a new attachment, an empty one; it is read
    // until the first change.
    CAttach(ComPtr<CMessage> parent, ULONG num, std::shared_ptr<const AttachData> stored)
        : parent_(std::move(parent)), num_(num), stored_(std::move(stored))
    {
    }
    static bool IsInterface(REFIID iid) { return iid == IID_IAttachment || iid == IID_IMAPIProp; }

    // Reads follow the attachment's own copy once one exists, so the changes made since the last
    // save are visible.
    const AttachData& Read() const { return own_ ? *own_ : *stored_; }
    HRESULT Write(AttachData*& out)
    {
        // Only the first change copies; later changes reuse own_ until Save hands it to the parent
        // and resets it.
        if (!own_) {
            HRESULT hr = CopyAttachData(*stored_, own_);
            if (TSRX_FAILED(hr)) return hr;
        }
        out = own_.get();
        return S_OK;
    }
    const CPropBag& ReadBag() const { return Read().props; }
    HRESULT WriteBag(CPropBag*& out)
    {
        AttachData* data = nullptr;
        HRESULT hr = Write(data);
        // On a failed copy out is null, and every caller returns the failure before touching it.
        out = data ? &data->props : nullptr;
        return hr;
    }
    // Names and Lock come from the parent message and are defined after CMessage, because they
    // need its complete type.
    const std::shared_ptr<CNamedPropMap>& Names();
    std::recursive_mutex& Lock();
    std::span<const ULONG> ComputedIds() const
    {
        static constexpr ULONG ids[] = {PROP_ID(PR_ATTACH_NUM), PROP_ID(PR_OBJECT_TYPE)};
        return ids;
    }
    // PR_ATTACH_NUM comes from the number given to the constructor, not from the bag, so it cannot
    // drift from the parent's map key.
    bool Computed(ULONG id, SPropValue& v)
    {
        if (id == PROP_ID(PR_ATTACH_NUM))
            v.ulPropTag = PR_ATTACH_NUM, v.Value.ul = num_;
        else if (id == PROP_ID(PR_OBJECT_TYPE))
            v.ulPropTag = PR_OBJECT_TYPE, v.Value.ul = MAPI_ATTACH;
        else
            return false;
        return true;
    }
    HRESULT OpenObject(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out);
    HRESULT Save(ULONG);

private:
    friend class CUnknown<CAttach, IAttach>;
    ~CAttach() = default;
    // Holding the parent keeps the message, and therefore the shared lock and names map, alive
    // while the attachment is open.
    ComPtr<CMessage> parent_;
    ULONG num_;
    // What reads see until the first change; own_ is the copy that
    // changes go to, from the first change until the next SaveChanges.
    std::shared_ptr<const AttachData> stored_;
    std::shared_ptr<AttachData> own_;
};

class CMessage final : public CPropObject<CMessage, IMessage> {
public:
    using SaveHook = std::function<HRESULT(const std::shared_ptr<const MessageData>&)>;
    // A message of its own, changed in place.
    CMessage(std::shared_ptr<MessageData> data, SaveHook save)
        : view_(data), own_(std::move(data)), save_(std::move(save)), sharesSaved_(false)
    {
    }
    // A message over stored content that it reads until its first change;
    // SaveChanges hands its content to save, which keeps it, so the next
    // change copies again.
    CMessage(std::shared_ptr<const MessageData> stored, SaveHook save)
        : view_(std::move(stored)), save_(std::move(save)), sharesSaved_(true)
    {
    }
    static bool IsInterface(REFIID iid) { return iid == IID_IMessage || iid == IID_IMAPIProp; }

    const MessageData& Read() const { return *view_; }
    // The copy replaces view_ at once, so reads after the first change see the changes. For a
    // message of its own, own_ is set from construction and nothing is copied.
    HRESULT Write(MessageData*& out)
    {
        if (!own_) {
            HRESULT hr = CopyMessageData(*view_, own_);
            if (TSRX_FAILED(hr)) return hr;
            view_ = own_;
        }
        out = own_.get();
        return S_OK;
    }
    const CPropBag& ReadBag() const { return view_->props; }
    HRESULT WriteBag(CPropBag*& out)
    {
        MessageData* data = nullptr;
        HRESULT hr = Write(data);
        out = data ? &data->props : nullptr;
        return hr;
    }
    const std::shared_ptr<CNamedPropMap>& Names() { return view_->names; }
    // The mutex lives in the content; embedded messages created by CAttach::OpenObject receive the
    // parent's lock pointer, so the tree shares one mutex.
    std::recursive_mutex& Lock() { return *view_->lock; }
    std::span<const ULONG> ComputedIds() const
    {
        static constexpr ULONG ids[] = {PROP_ID(PR_OBJECT_TYPE), PROP_ID(PR_HASATTACH)};
        return ids;
    }
    bool Computed(ULONG id, SPropValue& v)
    {
        if (id == PROP_ID(PR_OBJECT_TYPE)) {
            v.ulPropTag = PR_OBJECT_TYPE, v.Value.ul = MAPI_MESSAGE;
        } else if (id == PROP_ID(PR_HASATTACH)) {
            v.ulPropTag = PR_HASATTACH;
            // PR_HASATTACH reflects the attachment map at the time of the call, including
            // attachments deleted or saved since the message was opened.
            v.Value.b = !view_->attachments.empty();
        } else {
            return false;
        }
        return true;
    }
    HRESULT OpenObject(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out)
    {
        // The recipient and attachment tables are reachable through OpenProperty as well as
        // through their own methods.
        if (iid == IID_IMAPITable && tag == PR_MESSAGE_RECIPIENTS)
            return GetRecipientTable(flags, reinterpret_cast<LPMAPITABLE*>(out));
        if (iid == IID_IMAPITable && tag == PR_MESSAGE_ATTACHMENTS)
            return GetAttachmentTable(flags, reinterpret_cast<LPMAPITABLE*>(out));
        // MAPI_E_NO_SUPPORT is the signal that lets OpenProperty fall back to a stream for this
        // property.
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "not supported");
    }
    HRESULT Save(ULONG)
    {
        // view_ is handed to the hook whether or not it was changed; a message without a hook
        // saves nothing and still succeeds.
        HRESULT hr = save_ ? save_(view_) : S_OK;
        // For a message over stored content the hook now holds view_, so own_ is dropped: view_
        // still reads the saved content, and the next change copies again instead of altering what
        // was saved.
        if (SUCCEEDED(hr) && sharesSaved_) own_.reset();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    HRESULT STDMETHODCALLTYPE OpenAttach(ULONG ulAttachmentNum, LPCIID, ULONG,
                                         LPATTACH* lppAttach) override
    {
        if (!lppAttach) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        *lppAttach = nullptr;
        TreeGuard guard(Lock());
        // Only attachments present in the message's map open; one created and not yet saved is not
        // found.
        auto it = view_->attachments.find(ulAttachmentNum);
        if (it == view_->attachments.end())
            return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such attachment");
        *lppAttach = new CAttach(ComPtr<CMessage>(this, true), ulAttachmentNum, it->second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateAttach(LPCIID, ULONG, ULONG* lpulAttachmentNum,
                                           LPATTACH* lppAttach) override
    {
        if (!lppAttach || !lpulAttachmentNum)
            return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
        TreeGuard guard(Lock());
        MessageData* data = nullptr;
        // The message's own copy is made first because taking a number changes nextAttachNum. The
        // number is consumed even if the attachment is never saved, so creating two attachments
        // and saving only the second leaves the first number absent from the map.
        HRESULT hr = Write(data);
        if (TSRX_FAILED(hr)) return hr;
        // A new attachment exists once it is saved.
        ULONG num = data->nextAttachNum++;
        *lpulAttachmentNum = num;
        *lppAttach =
            new CAttach(ComPtr<CMessage>(this, true), num, std::make_shared<const AttachData>());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR, LPMAPIPROGRESS,
                                           ULONG) override
    {
        TreeGuard guard(Lock());
        // The existence check reads view_, so asking for a missing number fails without forcing a
        // copy.
        if (!view_->attachments.count(ulAttachmentNum))
            return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such attachment");
        MessageData* data = nullptr;
        HRESULT hr = Write(data);
        if (TSRX_FAILED(hr)) return hr;
        // Attachment objects already open on this number keep their data; saving one of them puts
        // the entry back into the map.
        data->attachments.erase(ulAttachmentNum);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    HRESULT STDMETHODCALLTYPE ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) override;
    HRESULT STDMETHODCALLTYPE SubmitMessage(ULONG) override
    {
        // No transport is involved, so submission is refused whatever the flags.
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "a message in memory cannot be submitted");
    }
    HRESULT STDMETHODCALLTYPE SetReadFlag(ULONG ulFlags) override
    {
        TreeGuard guard(Lock());
        MessageData* data = nullptr;
        HRESULT hr = Write(data);
        if (TSRX_FAILED(hr)) return hr;
        // The flags are read from the copy just made, which for a message over stored content
        // holds the same values as view_.
        const SPropValue* old = data->props.Find(PR_MESSAGE_FLAGS);
        SPropValue flags{PR_MESSAGE_FLAGS, 0, {}};
        // A missing PR_MESSAGE_FLAGS counts as 0; for example, with MSGFLAG_READ being 1, marking
        // read gives 1 and clearing read on flags 5 gives 4.
        flags.Value.ul = old ? old->Value.ul : 0;
        if (ulFlags & CLEAR_READ_FLAG)
            flags.Value.ul &= ~MSGFLAG_READ;
        else
            flags.Value.ul |= MSGFLAG_READ;
        return data->props.Put(flags);
    }

private:
    friend class CUnknown<CMessage, IMessage>;
    ~CMessage() = default;
    static HRESULT MakeTable(ULONG indexTag, std::span<const ULONG> firstColumns,
                             std::span<const ULONG> leftOut, std::span<const BagRow> rows,
                             LPMAPITABLE* table);
    // What reads see; own_ (null until the first change of a message over
    // stored content) is the same content when the message has its own.
    std::shared_ptr<const MessageData> view_;
    std::shared_ptr<MessageData> own_;
    // Called by Save with view_; it is null for messages created in memory or loaded from bytes.
    SaveHook save_;
    // True only for the stored-content constructor; it decides whether Save drops own_ so the next
    // change copies again.
    bool sharesSaved_;
};

const std::shared_ptr<CNamedPropMap>& CAttach::Names() { return parent_->Names(); }
std::recursive_mutex& CAttach::Lock() { return parent_->Lock(); }

HRESULT CAttach::Save(ULONG)
{
    MessageData* parent = nullptr;
    // The parent takes its own copy first, so writing into its attachment map never alters content
    // the parent only shares.
    HRESULT hr = parent_->Write(parent);
    if (TSRX_FAILED(hr)) return hr;
    // The parent keeps what is saved; a later change here copies again.
    std::shared_ptr<const AttachData> saved = own_ ? std::move(own_) : stored_;
    // Without a change the stored data is put back unchanged, which also adds a new empty
    // attachment or restores one deleted from the parent since it was opened.
    parent->attachments[num_] = saved;
    // After the save the parent's map and this attachment share the same data, and the next change
    // here copies it again.
    stored_ = std::move(saved);
    own_.reset();
    return S_OK;
}

HRESULT CAttach::OpenObject(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out)
{
    // Only PR_ATTACH_DATA_OBJ as IMessage is handled, matched by id so any type passes; every
    // other request returns MAPI_E_NO_SUPPORT and may still open as a stream.
    if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_OBJ) || !(iid == IID_IMessage))
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "not supported");
    // MAPI_CREATE starts a new message, whatever the attachment held.
    if (flags & MAPI_CREATE) {
        AttachData* data = nullptr;
        HRESULT hr = Write(data);
        if (TSRX_FAILED(hr)) return hr;
        // The new empty embedded message shares the parent's names map and lock, so it belongs to
        // the same tree.
        data->embedded = std::make_shared<const MessageData>(Names(), parent_->Read().lock);
    } else if (!Read().embedded) {
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "attachment holds no message");
    }
    // The embedded message, too, reads the stored one until it changes, and
    // its SaveChanges puts its content into this attachment.
    ComPtr<CAttach> self(this, true);
    *out = static_cast<IMessage*>(
        new CMessage(Read().embedded, [self](const std::shared_ptr<const MessageData>& content) {
            // The hook replaces the embedded message in this attachment's own copy; it reaches the
            // parent message only when the attachment is saved as well.
            AttachData* data = nullptr;
            HRESULT hr = self->Write(data);
            if (SUCCEEDED(hr)) data->embedded = content;
            return hr;
        }));
    return S_OK;
}

HRESULT CMessage::MakeTable(ULONG indexTag, std::span<const ULONG> firstColumns,
                            std::span<const ULONG> leftOut, std::span<const BagRow> rows,
                            LPMAPITABLE* table)
{
    ComPtr<ITableData> data;
    HRESULT hr = CreateBagTable(indexTag, firstColumns, leftOut, rows, data.Out());
    if (TSRX_FAILED(hr)) return hr;
    // The view is taken with no sort order, leaving the rows in the order they were supplied.
    return data->HrGetView(nullptr, nullptr, 0, table);
}

HRESULT CMessage::GetAttachmentTable(ULONG, LPMAPITABLE* lppTable)
{
    if (!lppTable) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppTable = nullptr;
    TreeGuard guard(Lock());
    // Each row's own values: its number, and its number's bytes as its
    // instance key.
    struct Own {
        ULONG num;
        SPropValue values[2];
    };
    // own is sized once before any row points into it; growing it afterwards would move the values
    // the rows refer to.
    std::vector<Own> own(view_->attachments.size());
    std::vector<BagRow> rows;
    rows.reserve(own.size());
    size_t i = 0;
    for (auto& [num, attach] : view_->attachments) {
        Own& o = own[i++];
        o.num = num;
        o.values[0] = SPropValue{PR_ATTACH_NUM, 0, {}};
        o.values[0].Value.ul = num;
        o.values[1] = SPropValue{PR_INSTANCE_KEY, 0, {}};
        // The instance key is the four bytes of the attachment number, so each row has a key
        // unique within the table.
        o.values[1].Value.bin = SBinary{4, reinterpret_cast<BYTE*>(&o.num)};
        // The bag pointer shares ownership with the attachment data, so the table keeps that data
        // alive even if the attachment is later replaced or deleted.
        rows.push_back(BagRow{o.values, std::shared_ptr<const CPropBag>(attach, &attach->props)});
    }
    static constexpr ULONG first[] = {PR_ATTACH_NUM, PR_INSTANCE_KEY};
    // The PT_UNSPECIFIED form names PR_ATTACH_DATA_BIN whatever its type, the same any-type
    // matching Find is given in the attribute functions below.
    static constexpr ULONG leftOut[] = {CHANGE_PROP_TYPE(PR_ATTACH_DATA_BIN, PT_UNSPECIFIED),
                                        PR_ATTACH_NUM};
    return MakeTable(PR_ATTACH_NUM, first, leftOut, rows, lppTable);
}

HRESULT CMessage::GetRecipientTable(ULONG, LPMAPITABLE* lppTable)
{
    if (!lppTable) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppTable = nullptr;
    TreeGuard guard(Lock());
    // ids is sized before rows point into it, for the same reason as the attachment table.
    std::vector<SPropValue> ids(view_->recipients.size());
    std::vector<BagRow> rows;
    rows.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const MessageData::Recipient& r = view_->recipients[i];
        ids[i] = SPropValue{PR_ROWID, 0, {}};
        ids[i].Value.ul = r.rowId;
        // PR_ROWID comes from the recipient's rowId, not from its bag, which never stores one.
        rows.push_back(BagRow{std::span<const SPropValue>(&ids[i], 1), r.props});
    }
    static constexpr ULONG first[] = {PR_ROWID};
    static constexpr ULONG leftOut[] = {CHANGE_PROP_TYPE(PR_ROWID, PT_UNSPECIFIED)};
    return MakeTable(PR_ROWID, first, leftOut, rows, lppTable);
}

HRESULT CMessage::ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods)
{
    // A null list is allowed only with no flags, which then clears all recipients.
    if (!lpMods && ulFlags != 0) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    TreeGuard guard(Lock());
    MessageData* data = nullptr;
    // The message takes its own copy before any entry is checked, so even a failing call leaves a
    // message over stored content with a copy.
    HRESULT made = Write(data);
    if (TSRX_FAILED(made)) return made;
    auto& list = data->recipients;
    // A new bag for each changed recipient: tables and copies of the
    // message keep the old one.
    auto fill = [](const ADRENTRY& e, std::shared_ptr<const CPropBag>& out) -> HRESULT {
        auto bag = std::make_shared<CPropBag>();
        for (ULONG k = 0; k < e.cValues; ++k) {
            const SPropValue& v = e.rgPropVals[k];
            ULONG type = PROP_TYPE(v.ulPropTag);
            // PR_ROWID is kept as rowId, not in the bag; error, null, object and unspecified
            // values carry no data to store.
            if (PROP_ID(v.ulPropTag) == PROP_ID(PR_ROWID) || type == PT_ERROR || type == PT_NULL ||
                type == PT_OBJECT || type == PT_UNSPECIFIED)
                continue;
            HRESULT hr = bag->Put(v);
            if (TSRX_FAILED(hr)) return hr;
        }
        out = std::move(bag);
        return S_OK;
    };
    // The position of the recipient an entry names by its PR_ROWID.
    auto rowOf = [&list](const ADRENTRY& e, size_t& at) -> HRESULT {
        const SPropValue* v = PpropFindProp(e.rgPropVals, e.cValues, PR_ROWID);
        if (!v) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "recipient without PR_ROWID");
        ULONG id = v->Value.ul;
        // The search is linear; for each entry the first recipient with that row id wins.
        auto it = std::find_if(list.begin(), list.end(), [id](auto& r) { return r.rowId == id; });
        if (it == list.end()) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no recipient with that row id");
        at = static_cast<size_t>(it - list.begin());
        return S_OK;
    };
    // Every entry is checked and made before the list changes, so a
    // failed call leaves the recipients as they were.
    if (ulFlags & (MODRECIP_REMOVE | MODRECIP_MODIFY)) {
        // Changes go to a copy of the list, which replaces the real list only after every entry
        // has succeeded.
        std::vector<MessageData::Recipient> changed = list;
        std::vector<bool> removed(list.size());
        for (ULONG i = 0; i < lpMods->cEntries; ++i) {
            size_t at = 0;
            HRESULT hr = rowOf(lpMods->aEntries[i], at);
            // An entry naming a row already removed in this call fails as not found, as if that
            // row were already gone.
            if (SUCCEEDED(hr) && removed[at])
                hr = TSRX_FAIL(MAPI_E_NOT_FOUND, "no recipient with that row id");
            // If MODRECIP_REMOVE and MODRECIP_MODIFY are both set, removal takes precedence.
            if (SUCCEEDED(hr) && (ulFlags & MODRECIP_REMOVE))
                removed[at] = true;
            else if (SUCCEEDED(hr))
                hr = fill(lpMods->aEntries[i], changed[at].props);
            if (TSRX_FAILED(hr)) return hr;
        }
        // The rebuild keeps the surviving recipients in their original order.
        list.clear();
        for (size_t at = 0; at < changed.size(); ++at)
            if (!removed[at]) list.push_back(std::move(changed[at]));
        return S_OK;
    }
    std::vector<MessageData::Recipient> added;
    ULONG next = data->nextRowId;
    // Row ids continue from nextRowId: with nextRowId 3, two entries get 3 and 4 and the counter
    // becomes 5. The counter is stored only after every entry succeeds.
    for (ULONG i = 0; lpMods && i < lpMods->cEntries; ++i) {
        MessageData::Recipient& r = added.emplace_back();
        r.rowId = next++;
        HRESULT hr = fill(lpMods->aEntries[i], r.props);
        if (TSRX_FAILED(hr)) return hr;
    }
    // Without MODRECIP_ADD the added recipients replace the whole list, but their row ids still
    // continue from the counter.
    if (!(ulFlags & MODRECIP_ADD)) list.clear();  // no flag: the list replaces all recipients
    list.insert(list.end(), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
    data->nextRowId = next;
    return S_OK;
}

CMessage* OurMessage(void* object)
{
    auto* unknown = static_cast<IUnknown*>(object);
    // dynamic_cast picks out this file's messages; any other object, or a null pointer, gives
    // null.
    return unknown ? dynamic_cast<CMessage*>(unknown) : nullptr;
}

}  // namespace

HRESULT CreateMemoryMessage(std::shared_ptr<CNamedPropMap> names, LPMESSAGE* message)
{
    if (!message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *message = new CMessage(std::make_shared<MessageData>(std::move(names)), nullptr);
    return S_OK;
}

HRESULT OpenMessageOnStream(IStream* stream, std::shared_ptr<CNamedPropMap> names,
                            LPMESSAGE* message)
{
    if (!stream || !message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *message = nullptr;
    LARGE_INTEGER zero{};
    // Reading starts from the beginning whatever the stream's position was.
    HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string bytes;
    if (SUCCEEDED(hr)) hr = ReadAll(stream, bytes);
    if (TSRX_FAILED(hr)) return hr;
    std::shared_ptr<MessageData> data;
    // An empty stream opens as a new empty message rather than as a decoding failure.
    if (bytes.empty())
        data = std::make_shared<MessageData>(std::move(names));
    else
        hr = DecodeMessage(bytes.data(), bytes.size(), std::move(names), data);
    if (TSRX_FAILED(hr)) return hr;
    // The stream is held by the save hook for the message's lifetime. The decoded content is
    // non-const, so the message is one of its own and changes it in place.
    ComPtr<IStream> held(stream, true);
    *message = new CMessage(data, [held](const std::shared_ptr<const MessageData>& content) {
        // Each save encodes the whole content and rewrites the stream from the start; SetSize cuts
        // it to the new length, so 900 bytes saved over 1200 leave 900, and Commit then completes
        // the write.
        std::string out;
        HRESULT result = EncodeMessage(*content, out);
        LARGE_INTEGER start{};
        ULARGE_INTEGER size{};
        size.QuadPart = out.size();
        if (SUCCEEDED(result)) result = held->Seek(start, STREAM_SEEK_SET, nullptr);
        if (SUCCEEDED(result)) result = held->SetSize(size);
        if (SUCCEEDED(result)) result = WriteAll(held.Get(), out.data(), out.size());
        if (SUCCEEDED(result)) result = held->Commit(0);
        return result;
    });
    return S_OK;
}

HRESULT SerializeMessage(IMessage* message, std::string& bytes)
{
    CMessage* ours = OurMessage(message);
    // Only messages made in this file can be serialized; other IMessage objects are refused.
    if (!ours) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "not an in-memory message");
    TreeGuard guard(ours->Lock());
    // What is encoded is the current view, including changes not yet saved.
    return EncodeMessage(ours->Read(), bytes);
}

HRESULT LoadMessage(const void* data, size_t size, std::shared_ptr<CNamedPropMap> names,
                    LPMESSAGE* message)
{
    if (!message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *message = nullptr;
    std::shared_ptr<MessageData> decoded;
    HRESULT hr = DecodeMessage(data, size, std::move(names), decoded);
    if (TSRX_FAILED(hr)) return hr;
    *message = new CMessage(decoded, nullptr);
    return S_OK;
}

}  // namespace tsrx::host

HRESULT SetAttribIMsgOnIStg(LPVOID lpObject, LPSPropTagArray lpPropTags,
                            LPSPropAttrArray lpPropAttrs, LPSPropProblemArray* lppPropProblems)
{
    using namespace tsrx::host;
    // The problem output is cleared before validation, so it is null on every failure.
    if (lppPropProblems) *lppPropProblems = nullptr;
    CMessage* message = OurMessage(lpObject);
    // Tags and attributes are paired by index, so both arrays must have the same length.
    if (!message || !lpPropTags || !lpPropAttrs || lpPropTags->cValues != lpPropAttrs->cValues)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER,
                         "attributes need one of our messages and matching arrays");
    TreeGuard guard(message->Lock());
    CPropBag* bag = nullptr;
    // Even an attribute change makes the message take its own copy.
    HRESULT hr = message->WriteBag(bag);
    if (TSRX_FAILED(hr)) return hr;
    std::vector<SPropProblem> problems;
    for (ULONG i = 0; i < lpPropTags->cValues; ++i) {
        // A tag absent from the bag under any type becomes a MAPI_E_NOT_FOUND problem, and the
        // other tags still have their attributes set.
        if (!bag->Find(CHANGE_PROP_TYPE(lpPropTags->aulPropTag[i], PT_UNSPECIFIED)))
            problems.push_back(SPropProblem{i, lpPropTags->aulPropTag[i], MAPI_E_NOT_FOUND});
        else
            bag->SetAttributes(lpPropTags->aulPropTag[i], lpPropAttrs->aPropAttr[i]);
    }
    return lppPropProblems ? MakeProblems(problems, lppPropProblems) : S_OK;
}

HRESULT GetAttribIMsgOnIStg(LPVOID lpObject, LPSPropTagArray lpPropTagArray,
                            LPSPropAttrArray* lppPropAttrArray)
{
    using namespace tsrx::host;
    CMessage* message = OurMessage(lpObject);
    if (!message || !lpPropTagArray || !lppPropAttrArray)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    TreeGuard guard(message->Lock());
    // At least one entry is allocated, so a request for zero tags still returns a valid array.
    HRESULT hr = MapiAlloc(CbNewSPropAttrArray(std::max<ULONG>(lpPropTagArray->cValues, 1)),
                           nullptr, lppPropAttrArray);
    if (TSRX_FAILED(hr)) return hr;
    (*lppPropAttrArray)->cValues = lpPropTagArray->cValues;
    for (ULONG i = 0; i < lpPropTagArray->cValues; ++i) {
        ULONG tag = lpPropTagArray->aulPropTag[i];
        (*lppPropAttrArray)->aPropAttr[i] =
            message->ReadBag().Find(CHANGE_PROP_TYPE(tag, PT_UNSPECIFIED))
                ? message->ReadBag().Attributes(tag)
                : PROPATTR_NOT_PRESENT;
    }
    return S_OK;
}
