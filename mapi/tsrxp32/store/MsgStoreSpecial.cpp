// Special folders and identity from the server's client settings.
#include <cstring>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/StoreIds.h"

namespace tsrx {

namespace {

// Pairs the settings property that names a special folder's mailbox with the store property that
// receives that folder's entry identifier.
struct SpecialFolder {
    ULONG nameTag;   // the mailbox name in the settings row
    ULONG entryTag;  // the folder's entry identifier on the store
};
// Each entry is looked up by nameTag in the settings rows, so the order of the entries does not
// change which folder a setting maps to.
constexpr SpecialFolder kSpecialFolders[] = {
    {PR_IPM_APPOINTMENT_NAME, PR_IPM_APPOINTMENT_ENTRYID},
    {PR_IPM_CONTACT_NAME, PR_IPM_CONTACT_ENTRYID},
    {PR_IPM_JOURNAL_NAME, PR_IPM_JOURNAL_ENTRYID},
    {PR_IPM_NOTE_NAME, PR_IPM_NOTE_ENTRYID},
    {PR_IPM_TASK_NAME, PR_IPM_TASK_ENTRYID},
    {PR_IPM_DRAFTS_NAME, PR_IPM_DRAFTS_ENTRYID},
    {PR_IPM_WASTEBASKET_NAME, PR_IPM_WASTEBASKET_ENTRYID},
    {PR_IPM_SENTMAIL_NAME, PR_IPM_SENTMAIL_ENTRYID},
};

constexpr ULONG PR_INBOX_DISPLAY_W = 0x35E0001F, PR_OUTBOX_DISPLAY_W = 0x35E2001F;
constexpr ULONG PR_DISPLAY_NAME_W = 0x3001001F;

// A mailbox name as the settings and the folders compare it: without the
// "~account/" of the account's own tree and without a leading slash.
std::string Relative(std::string name)
{
    // For example, "~acct/Lists/Work" becomes "Lists/Work", "/Sent" becomes "Sent", and a bare
    // "~acct" with no slash becomes an empty name, which callers skip.
    if (!name.empty() && name[0] == '~') {
        size_t slash = name.find('/');
        name = slash == std::string::npos ? std::string() : name.substr(slash + 1);
    }
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    return name;
}

// A missing property or a null string both read as "", so callers need only test for emptiness.
std::string Text(const SPropValue* v) { return v && v->Value.lpszA ? v->Value.lpszA : ""; }

}  // namespace

// Maps the server's special-folder names onto cached folders below the IPM subtree and writes
// their entry identifiers to the store record and the root folder. Only the main store creates
// folders that are missing. It then sets the Inbox as the receive folder for "IPM", writes the
// user identity to own_, and applies the server's Inbox and Outbox display names.
HRESULT CMsgStore::MapSpecialFolders(bool mainStore)
{
    if (!session_) return TSRX_FAIL(MAPI_E_NOT_INITIALIZED, "the store has no session");
    PropArray storeProps;
    HRESULT hr = cache_.ReadProps(cache_.StoreRecord(), storeProps);
    if (TSRX_FAILED(hr)) return hr;
    // The subtree's entry identifier must parse against this store's Uid(); without a subtree
    // there is no place to look for or create folders.
    const SPropValue* subtreeId = storeProps.Find(PR_IPM_SUBTREE_ENTRYID);
    uint64_t subtree = 0;
    if (!subtreeId ||
        !ParseObjectEntryId(Uid(), subtreeId->Value.bin.lpb, subtreeId->Value.bin.cb, subtree))
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "the store has no IPM subtree");
    hr = session_->Connect(settings_.Get(), IMAP_CONNECT_OFFLINE_OK);
    // A Connect result of 1 (S_FALSE) ends the method with S_FALSE before anything in the cache or
    // on the server is changed.
    if (hr == 1) return S_FALSE;
    if (TSRX_FAILED(hr)) return hr;

    ImapRows* rows = nullptr;
    {
        // The guard spans only the command and its reply, so the tree walk and the property writes
        // below run without it.
        CImapGuard guard(*session_);
        std::string account = CImapXP::Quote(CImapXP::ToUtf8(account_));
        if (TSRX_FAILED(hr = session_->SendCommand(
                            "READCLIENTSETTINGS %s (CalendarBox ContactsBox DraftsBox NotesBox "
                            "SentBox TasksBox TrashBox UserFrom RealName AccountName Organization "
                            "ReplyTo InboxDisplay OutboxDisplay)",
                            account.c_str())))
            return hr;
        ULONG final = 0;
        if (TSRX_FAILED(hr = session_->ReadReply(&final, ImapMask(IMAP_CLIENTSETTINGS), &rows)))
            return hr;
        if (final != IMAP_OK) {
            // The owner that frees rows is made only after this block, so a refusal frees the rows
            // here.
            MAPIFreeBuffer(rows);
            return TSRX_FAIL(MAPI_E_EXTENDED_ERROR, session_->ErrorText());
        }
    }
    // settings holds shallow copies of the row values, and their string pointers point into rows.
    // The owner must therefore outlive every use of settings below.
    host::MapiPtr<ImapRows> owner(rows);
    std::vector<SPropValue> settings;
    // Flattening keeps the server's property order, which the container-class lookup below relies
    // on.
    for (ULONG r = 0; rows && r < rows->count; ++r)
        for (ULONG i = 0; i < rows->rows[r].count; ++i)
            settings.push_back(rows->rows[r].props[i]);

    // Every folder below the IPM subtree by its relative mailbox name.
    std::vector<std::pair<std::string, uint64_t>> folders;
    // A stack-driven walk visits every descendant of the subtree. Folders with no mailbox name are
    // still descended into, but they cannot be matched.
    std::vector<uint64_t> pending = {subtree};
    while (!pending.empty()) {
        uint64_t parent = pending.back();
        pending.pop_back();
        std::vector<uint64_t> children;
        if (TSRX_FAILED(hr = cache_.Children(parent, kFolderRecordType, children))) return hr;
        for (uint64_t child : children) {
            PropArray props;
            if (TSRX_FAILED(hr = cache_.ReadProps(child, props))) return hr;
            std::string mailbox = Relative(Text(props.Find(PR_IMAP_MAILBOX)));
            if (!mailbox.empty()) folders.emplace_back(mailbox, child);
            pending.push_back(child);
        }
    }
    // Linear search where the first matching name wins; it returns false when no folder carries
    // that relative name.
    auto findFolder = [&](const std::string& name, uint64_t& id) {
        for (const auto& [mailbox, folder] : folders)
            if (mailbox == name) {
                id = folder;
                return true;
            }
        return false;
    };

    // The binary values in mapped point into these strings, so the vector must not reallocate
    // while mapped is in use. The reserve covers one string per table entry.
    std::vector<std::string> ids;
    ids.reserve(std::size(kSpecialFolders));
    std::vector<SPropValue> mapped;
    for (size_t i = 0; i < settings.size(); ++i) {
        const SpecialFolder* special = nullptr;
        for (const SpecialFolder& s : kSpecialFolders)
            if (settings[i].ulPropTag == s.nameTag) special = &s;
        if (!special) continue;
        std::string cls;
        // A container class counts only when it sits immediately after the name property in the
        // flattened settings.
        if (i + 1 < settings.size() && settings[i + 1].ulPropTag == PR_CONTAINER_CLASS)
            cls = Text(&settings[i + 1]);
        std::string name = Relative(Text(&settings[i]));
        if (name.empty()) continue;
        uint64_t folder = 0;
        if (!findFolder(name, folder)) {
            // Only the main store makes the folders it lacks.
            if (!mainStore) continue;
            uint64_t parent = subtree;
            std::string path;
            size_t start = 0;
            // For "Lists/Work", the first pass creates or finds "Lists" under the subtree and the
            // second creates or finds "Lists/Work" under that. Each level gets the mailbox
            // property "~" + account_ + "/" + path.
            while (start <= name.size()) {
                size_t slash = name.find('/', start);
                std::string part = name.substr(start, slash == std::string::npos ? std::string::npos
                                                                                 : slash - start);
                path += (path.empty() ? "" : "/") + part;
                std::u16string wide = host::Utf8ToUtf16(CImapXP::ToUtf8(part));
                uint64_t next = 0;
                if (!findFolder(path, next) &&
                    TSRX_FAILED(hr = CreateFolderRecord(parent, wide, "~" + account_ + "/" + path,
                                                        0, nullptr, next)))
                    return hr;
                // Recording each level lets later settings that share a prefix find it instead of
                // creating it again.
                folders.emplace_back(path, next);
                parent = next;
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            // The deepest level reached is the folder that the setting maps to.
            folder = parent;
        }
        // Writes the server's container class onto the mapped folder, whether that folder was
        // found or just created.
        if (!cls.empty()) {
            SPropValue value{};
            value.ulPropTag = PR_CONTAINER_CLASS;
            value.Value.lpszA = cls.data();
            if (TSRX_FAILED(hr = SetObjectProps(folder, 1, &value, true))) return hr;
        }
        SPropValue entry{};
        entry.ulPropTag = special->entryTag;
        const std::string& id = ids.emplace_back(EntryIdOf(folder));
        // The SBinary borrows the string kept in ids and is not copied.
        entry.Value.bin = SBinary{static_cast<ULONG>(id.size()),
                                  reinterpret_cast<BYTE*>(const_cast<char*>(id.data()))};
        mapped.push_back(entry);
    }

    // The identity the server knows the user by.
    std::vector<std::pair<ULONG, std::string>> identity;
    std::string inboxDisplay, outboxDisplay;
    // Empty values are dropped, so an empty setting never replaces a fallback value.
    for (const SPropValue& v : settings) {
        std::string text = Text(&v);
        if (text.empty()) continue;
        switch (v.ulPropTag) {
        case PR_IPM_INBOX_NAME: inboxDisplay = text; break;
        case PR_IPM_OUTBOX_NAME: outboxDisplay = text; break;
        case PR_SENDER_NAME:
        case PR_SENDER_EMAIL_ADDRESS:
        case PR_DISPLAY_NAME:
        case PR_EMAIL_ADDRESS:
        case PR_IMAP_ORGANIZATION:
        case PR_IMAP_REPLY_TO_NAME:
        case PR_IMAP_REPLY_TO_ADDRESS: identity.emplace_back(v.ulPropTag, text); break;
        default: break;
        }
    }
    // Returns the first entry for the tag, or null. The pointer stays valid only until identity
    // grows.
    auto value = [&](ULONG tag) -> std::string* {
        for (auto& [t, text] : identity)
            if (t == tag) return &text;
        return nullptr;
    };
    // A From name and address win over the real name and account name.
    if (std::string* from = value(PR_SENDER_NAME)) {
        if (std::string* name = value(PR_DISPLAY_NAME))
            *name = *from;
        else
            identity.emplace_back(PR_DISPLAY_NAME, *from);
    }
    if (std::string* from = value(PR_SENDER_EMAIL_ADDRESS)) {
        if (std::string* address = value(PR_EMAIL_ADDRESS))
            *address = *from;
        else
            identity.emplace_back(PR_EMAIL_ADDRESS, *from);
    }
    // The account name is the last fallback when the settings give neither an address nor a
    // display name.
    if (!value(PR_EMAIL_ADDRESS)) identity.emplace_back(PR_EMAIL_ADDRESS, account_);
    if (!value(PR_DISPLAY_NAME)) identity.emplace_back(PR_DISPLAY_NAME, account_);

    if (!mapped.empty()) {
        // The same entry identifiers go to both the store record and the root folder. A failure on
        // either write stops the method.
        if (TSRX_FAILED(hr = SetObjectProps(cache_.StoreRecord(), static_cast<ULONG>(mapped.size()),
                                            mapped.data(), true)) ||
            TSRX_FAILED(hr = SetObjectProps(RootFolder(), static_cast<ULONG>(mapped.size()),
                                            mapped.data(), true)))
            return hr;
    }
    uint64_t inbox = 0;
    // The receive folder for the "IPM" class is set only when a folder named exactly "INBOX" was
    // found in the walk.
    if (findFolder("INBOX", inbox)) {
        std::string id = EntryIdOf(inbox);
        if (TSRX_FAILED(hr = SetReceiveFolder(const_cast<char*>("IPM"), 0,
                                              static_cast<ULONG>(id.size()),
                                              reinterpret_cast<LPENTRYID>(id.data()))))
            return hr;
    }
    if (own_) {
        // All nine tags are deleted first, so a value that the server no longer sends does not
        // linger from an earlier call.
        SizedSPropTagArray<9> old{9,
                                  {PR_SENDER_EMAIL_ADDRESS, PR_SENDER_NAME, PR_IMAP_ORGANIZATION,
                                   PR_EMAIL_ADDRESS, PR_DISPLAY_NAME, PR_IMAP_REPLY_TO_NAME,
                                   PR_IMAP_REPLY_TO_ADDRESS, PR_INBOX_DISPLAY_W,
                                   PR_OUTBOX_DISPLAY_W}};
        std::vector<SPropValue> values;
        std::vector<std::u16string> wide;
        // The lpszW pointers point into these strings, and at most two are added, so the reserve
        // keeps them from moving.
        wide.reserve(2);
        for (auto& [tag, text] : identity) {
            SPropValue v{};
            v.ulPropTag = tag;
            // The narrow values borrow the strings in identity, which live until the method
            // returns.
            v.Value.lpszA = text.data();
            values.push_back(v);
        }
        for (auto [tag, text] : {std::pair{PR_INBOX_DISPLAY_W, &inboxDisplay},
                                 std::pair{PR_OUTBOX_DISPLAY_W, &outboxDisplay}}) {
            if (text->empty()) continue;
            SPropValue v{};
            v.ulPropTag = tag;
            v.Value.lpszW = wide.emplace_back(host::AnsiToWide(*text)).data();
            values.push_back(v);
        }
        if (TSRX_FAILED(hr = own_->DeleteProps(old.get(), nullptr)) ||
            TSRX_FAILED(
                hr = own_->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr)))
            return hr;
    }
    // The server's display names of Inbox and Outbox, unless another
    // folder has that name already.
    const SPropValue* outboxId = storeProps.Find(PR_IPM_OUTBOX_ENTRYID);
    uint64_t outbox = 0;
    // The Outbox comes from the store's own PR_IPM_OUTBOX_ENTRYID, not from the settings. If that
    // identifier does not parse, no Outbox rename is attempted.
    bool hasOutbox = outboxId && ParseObjectEntryId(Uid(), outboxId->Value.bin.lpb,
                                                    outboxId->Value.bin.cb, outbox);
    for (auto [folder, has, display] : {std::tuple{outbox, hasOutbox, &outboxDisplay},
                                        std::tuple{inbox, inbox != 0, &inboxDisplay}}) {
        if (!has || display->empty()) continue;
        std::u16string name = host::AnsiToWide(*display);
        uint64_t taken = 0;
        uint16_t type = 0;
        uint64_t parent = 0;
        if (TSRX_FAILED(hr = cache_.ObjectInfo(folder, type, parent))) return hr;
        // Any sibling under the same parent that already has this name, including the folder
        // itself, leaves the folder's name unchanged.
        if (SUCCEEDED(FindChildFolder(parent, name, taken))) continue;
        SPropValue v{};
        v.ulPropTag = PR_DISPLAY_NAME_W;
        v.Value.lpszW = name.data();
        if (TSRX_FAILED(hr = SetObjectProps(folder, 1, &v, true))) return hr;
    }
    return S_OK;
}

}  // namespace tsrx
