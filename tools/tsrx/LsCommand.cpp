// tsrx ls: the messages of one folder of a profile's store, from its cache
// after bringing the folder up to date.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "platform/FileTime.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/ProfileLogon.h"

namespace tsrx::tool {

namespace {

// Lists one folder's messages. The arguments give a profile, a folder path, a sort column and an
// optional count. The profile is logged on, the folder is found by path among the store's folders
// and synchronised, then opened by an entry ID built from the store's UID and the folder's ID. Its
// contents table is narrowed to five columns, sorted on the chosen one and read in batches of 100
// rows. Each row prints as date, sender, subject, size and flag letters, and every failure after
// parsing ends the command through Failure with the logged error text.
int RunLs(const Args& args);

const Command kLs{"ls", "list the messages of a folder",
                  "Usage: tsrx ls PROFILE FOLDER [--sort date|from|subject|size] [--limit N]\n\n"
                  "FOLDER is the folder's path below the top of the mailbox, levels joined by\n"
                  "'/' (Inbox, Projects/Launch), compared without case. The folder is brought\n"
                  "up to date with the server when it can be reached, then listed from the\n"
                  "cache, one message a line: date (UTC), sender, subject, size in bytes and\n"
                  "flags (S seen, A answered, F flagged, D draft, X deleted).\n\n"
                  "--sort orders by that column: date newest first, the others ascending\n"
                  "(date unless given). --limit prints at most N messages.\n",
                  RunLs};
const CommandRegistrar kRegistrar(kLs);

// Unicode string tags for the subject and the sender's display name. They serve both as table
// columns and as the keys for --sort subject and --sort from, so changing one changes both.
constexpr ULONG kSubjectW = 0x0037001F, kSentRepresentingNameW = 0x0042001F;

// Returns the Unicode column as UTF-8. Any other type, such as an error value for a property the
// message lacks, or a null string, gives an empty string.
std::string Wide(const SPropValue& v)
{
    return PROP_TYPE(v.ulPropTag) == PT_UNICODE && v.Value.lpszW ? host::Utf16ToUtf8(v.Value.lpszW)
                                                                 : std::string();
}

// Writes one letter per flag in the fixed order S A F D X, with '-' where the bit is clear, so
// every line has exactly five flag characters; for example SEEN plus FLAGGED gives "S-F--".
std::string FlagText(ULONG bits)
{
    std::string text;
    for (auto [bit, letter] : {std::pair{IMAP_FLAG_SEEN, 'S'}, std::pair{IMAP_FLAG_ANSWERED, 'A'},
                               std::pair{IMAP_FLAG_FLAGGED, 'F'}, std::pair{IMAP_FLAG_DRAFT, 'D'},
                               std::pair{IMAP_FLAG_DELETED, 'X'}})
        text += (bits & bit) ? letter : '-';
    return text;
}

// Formats the delivery time as "YYYY-MM-DD HH:MM", 16 characters, which the 32-byte buffer holds
// with room. It gives blanks when the column is not a time or the conversion fails.
std::string DateText(const SPropValue& v)
{
    SYSTEMTIME st{};
    if (PROP_TYPE(v.ulPropTag) != PT_SYSTIME || !platform::FileTimeToSystemTime(v.Value.ft, st))
        return "                ";
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute);
    return text;
}

int RunLs(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kLs.usage, stdout);
        return kExitOk;
    }
    std::vector<std::string> positional;
    // By default messages sort newest delivery first, and a limit of -1 means no limit.
    ULONG sortTag = PR_MESSAGE_DELIVERY_TIME;
    ULONG sortOrder = TABLE_SORT_DESCEND;
    long limit = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--sort" || a == "--limit") && i + 1 >= args.size())
            return UsageError(kLs, a + " needs a value");
        if (a == "--sort") {
            const std::string& key = args[++i];
            // Every key but date sorts ascending, so the order is reset here and date sets it back
            // to descending. When --sort is given several times, the last one wins.
            sortOrder = TABLE_SORT_ASCEND;
            if (key == "date")
                sortTag = PR_MESSAGE_DELIVERY_TIME, sortOrder = TABLE_SORT_DESCEND;
            else if (key == "from")
                sortTag = kSentRepresentingNameW;
            else if (key == "subject")
                sortTag = kSubjectW;
            else if (key == "size")
                sortTag = PR_MESSAGE_SIZE;
            else
                return UsageError(kLs, "cannot sort by " + key);
        } else if (a == "--limit") {
            char* end = nullptr;
            limit = std::strtol(args[++i].c_str(), &end, 10);
            // strtol leaves end on the first unread character, so "12x" fails on *end. An empty
            // value leaves end on the terminator and is caught by empty(). "0" is accepted and
            // prints no messages.
            if (*end || args[i].empty() || limit < 0)
                return UsageError(kLs, "not a count: " + args[i]);
        } else if (!a.empty() && a[0] == '-') {
            // Anything starting with '-' that is not --sort or --limit is rejected, so a folder
            // path given here cannot begin with '-'.
            return UsageError(kLs, "unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    // Exactly a profile and a folder path, in that order, with options allowed anywhere between or
    // around them.
    if (positional.size() != 2) return UsageError(kLs, "give a profile and a folder");

    std::unique_ptr<host::CMapiSession> session;
    host::ComPtr<IMsgStore> store;
    // A non-zero logon code is returned as it stands. Session and store stay owned here until the
    // command returns.
    if (int code = LogonProfile(positional[0], session, store)) return code;
    std::vector<ListedFolder> folders;
    HRESULT hr = ListFolders(store.Get(), folders);
    if (TSRX_FAILED(hr)) return Failure(ErrorText());
    // The listing supplies only the folder's ID; the folder itself is opened further down by entry
    // ID.
    const ListedFolder* found = FindFolder(folders, positional[1]);
    if (!found) return Failure("no folder " + positional[1]);
    // The tool links the store: it brings the folder up to date directly.
    auto* own = static_cast<CMsgStore*>(store.Get());
    // Any failed HRESULT from the synchronisation ends the command before anything is printed.
    if (TSRX_FAILED(hr = SyncFolderContents(*own, found->id))) return Failure(ErrorText());
    // The entry ID is raw bytes held in a std::string; its size and data become the ENTRYID length
    // and pointer for OpenEntry.
    std::string entryId = MakeObjectEntryId(own->Uid(), found->id);
    host::ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    if (TSRX_FAILED(hr = store->OpenEntry(static_cast<ULONG>(entryId.size()),
                                          reinterpret_cast<LPENTRYID>(entryId.data()), nullptr, 0,
                                          &type, reinterpret_cast<LPUNKNOWN*>(folder.Out()))))
        return Failure(ErrorText());

    host::ComPtr<IMAPITable> table;
    if (TSRX_FAILED(hr = folder->GetContentsTable(0, table.Out()))) return Failure(ErrorText());
    // The column order fixes the row layout used in the print loop: p[0] time, p[1] sender, p[2]
    // subject, p[3] size, p[4] flags.
    SizedSPropTagArray<5> columns{5,
                                  {PR_MESSAGE_DELIVERY_TIME, kSentRepresentingNameW, kSubjectW,
                                   PR_MESSAGE_SIZE, PR_IMAP_FLAGS}};
    if (TSRX_FAILED(hr = table->SetColumns(columns.get(), 0))) return Failure(ErrorText());
    // SSortOrderSet ends in a variable-length array, so its storage is a byte buffer sized by
    // CbNewSSortOrderSet for one key and released with the vector.
    std::vector<uint8_t> raw(CbNewSSortOrderSet(1));
    auto* order = reinterpret_cast<SSortOrderSet*>(raw.data());
    order->cSorts = 1;
    order->aSort[0] = {sortTag, sortOrder};
    if (TSRX_FAILED(hr = table->SortTable(order, 0))) return Failure(ErrorText());
    long shown = 0;
    for (;;) {
        LPSRowSet rows = nullptr;
        // Each call returns up to 100 rows following the previous batch; a batch of zero rows
        // means the table is exhausted.
        if (TSRX_FAILED(hr = table->QueryRows(100, 0, &rows))) return Failure(ErrorText());
        ULONG got = rows->cRows;
        // shown counts printed rows across all batches, so the limit covers the whole listing:
        // --limit 150 prints 100 rows from the first batch and 50 from the second, then stops.
        for (ULONG i = 0; i < got && (limit < 0 || shown < limit); ++i, ++shown) {
            const SPropValue* p = rows->aRow[i].lpProps;
            // Size and flags print as 0 when their column is not a long, for example when the
            // message has no value for it.
            ULONG size = PROP_TYPE(p[3].ulPropTag) == PT_LONG ? p[3].Value.ul : 0;
            ULONG flags = PROP_TYPE(p[4].ulPropTag) == PT_LONG ? p[4].Value.ul : 0;
            std::printf("%s  %s  %s  %u  %s\n", DateText(p[0]).c_str(), Wide(p[1]).c_str(),
                        Wide(p[2]).c_str(), size, FlagText(flags).c_str());
        }
        // Every batch is freed before the next QueryRows or the break, including a batch cut short
        // by the limit.
        FreeProws(rows);
        // With --limit 0 one QueryRows still runs, prints nothing, and the loop stops here.
        if (got == 0 || (limit >= 0 && shown >= limit)) break;
    }
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
