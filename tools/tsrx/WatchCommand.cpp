// tsrx watch: the changes of one folder as the server reports them.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/AdviseSink.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "platform/Sync.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/Json.h"
#include "tools/tsrx/ProfileLogon.h"

namespace tsrx::tool {

namespace {

// Declared first so kWatch can name it.
int RunWatch(const Args& args);

const Command kWatch{
    "watch", "print a folder's changes as they arrive",
    "Usage: tsrx watch PROFILE FOLDER [--json] [--timeout SECONDS]\n\n"
    "FOLDER is the folder's path below the top of the mailbox, levels joined by\n"
    "'/' (Inbox, Projects/Launch), compared without case. The folder is brought up\n"
    "to date, then every change the server reports is printed as it arrives, one\n"
    "line each: new, changed or erased, the message's UID, its flags (S seen,\n"
    "A answered, F flagged, D draft, X deleted) and its subject. --json prints each\n"
    "change as a JSON object instead. --timeout ends the watch after that many\n"
    "seconds (else it runs until interrupted).\n",
    RunWatch};
const CommandRegistrar kRegistrar(kWatch);

constexpr ULONG kSubjectW = 0x0037001F;

// Always five characters, one slot per flag in the order S A F D X, with '-' where the bit is
// clear; seen plus flagged gives "S-F--".
std::string FlagText(ULONG bits)
{
    std::string text;
    for (auto [bit, letter] : {std::pair{IMAP_FLAG_SEEN, 'S'}, std::pair{IMAP_FLAG_ANSWERED, 'A'},
                               std::pair{IMAP_FLAG_FLAGGED, 'F'}, std::pair{IMAP_FLAG_DRAFT, 'D'},
                               std::pair{IMAP_FLAG_DELETED, 'X'}})
        text += (bits & bit) ? letter : '-';
    return text;
}

// The folder at a path of display names below the IPM subtree.
HRESULT FindFolder(CMsgStore& store, const std::string& path, uint64_t& id)
{
    // id starts at the IPM subtree, and each level replaces it with the matching child's id.
    HRESULT hr = IpmSubtree(store, id);
    if (TSRX_FAILED(hr)) return hr;
    // For "Projects/Launch": slash is 8, so level is substr(0, 8) = "Projects" and start becomes
    // 9; the next find gives npos, so substr(9, npos) = "Launch" and the loop breaks.
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        std::string level = path.substr(start, slash == std::string::npos ? slash : slash - start);
        // A miss at any level reports the whole path, and id is left partly walked.
        if (!SUCCEEDED(store.FindChildFolder(id, host::Utf8ToUtf16(level), id)))
            return TSRX_FAIL(MAPI_E_NOT_FOUND, "no folder " + path);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return S_OK;
}

// What the contents table last showed of one row.
struct Message {
    ULONG uid = 0;
    ULONG flags = 0;
    std::string subject;
};

// Prints the table's row events; erased rows are named from what the
// table showed of them before.
class CPrinter {
public:
    explicit CPrinter(bool json) : json_(json) {}

    // Row values in the column order of kColumns.
    void Remember(const SPropValue* p, Message& m, std::string& key)
    {
        // The key is the bytes of the instance key, and it names the row in known_. UID and flags
        // fall back to 0 when their column is not PT_LONG, and the subject is empty when it is not
        // non-null Unicode. A later call with the same key replaces the entry. The method takes no
        // lock: RunWatch calls it before Advise, and OnNotify calls it under lock_.
        key.assign(reinterpret_cast<const char*>(p[0].Value.bin.lpb), p[0].Value.bin.cb);
        m.uid = PROP_TYPE(p[1].ulPropTag) == PT_LONG ? p[1].Value.ul : 0;
        m.flags = PROP_TYPE(p[2].ulPropTag) == PT_LONG ? p[2].Value.ul : 0;
        m.subject = PROP_TYPE(p[3].ulPropTag) == PT_UNICODE && p[3].Value.lpszW
                        ? host::Utf16ToUtf8(p[3].Value.lpszW)
                        : std::string();
        known_[key] = m;
    }
    void OnNotify(ULONG count, const NOTIFICATION* n)
    {
        // Serializes calls so that known_ and the output lines do not interleave.
        std::lock_guard<std::mutex> guard(lock_);
        for (ULONG i = 0; i < count; ++i) {
            if (n[i].ulEventType != fnevTableModified) continue;
            const TABLE_NOTIFICATION& tab = n[i].info.tab;
            Message m;
            std::string key;
            const char* event = nullptr;
            if (tab.ulTableEvent == TABLE_ROW_ADDED || tab.ulTableEvent == TABLE_ROW_MODIFIED) {
                // Remember reads four values without checking, so shorter rows are skipped.
                if (tab.row.cValues < kColumnCount) continue;
                Remember(tab.row.lpProps, m, key);
                event = tab.ulTableEvent == TABLE_ROW_ADDED ? "new" : "changed";
            } else if (tab.ulTableEvent == TABLE_ROW_DELETED &&
                       PROP_TYPE(tab.propIndex.ulPropTag) == PT_BINARY) {
                key.assign(reinterpret_cast<const char*>(tab.propIndex.Value.bin.lpb),
                           tab.propIndex.Value.bin.cb);
                auto found = known_.find(key);
                // An unknown key prints with UID 0, flags "-----" and an empty subject.
                if (found != known_.end()) m = found->second;
                known_.erase(key);
                event = "erased";
            }
            // Other table events, such as a reload, leave event null and print nothing.
            if (event) Print(event, m);
        }
    }
    static constexpr ULONG kColumnCount = 4;

private:
    void Print(const char* event, const Message& m)
    {
        // The UID is a bare JSON number, while the flags and subject go through JsonString.
        if (json_)
            std::printf("{\"event\":\"%s\",\"uid\":%u,\"flags\":%s,\"subject\":%s}\n", event, m.uid,
                        JsonString(FlagText(m.flags)).c_str(), JsonString(m.subject).c_str());
        else
            std::printf("%-7s %6u  %s  %s\n", event, m.uid, FlagText(m.flags).c_str(),
                        m.subject.c_str());
        // Flushed so each line shows as it arrives, even when stdout is a pipe.
        std::fflush(stdout);
    }

    bool json_;
    std::mutex lock_;
    std::map<std::string, Message> known_;
};

int RunWatch(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kWatch.usage, stdout);
        return kExitOk;
    }
    std::vector<std::string> positional;
    bool json = false;
    uint32_t timeoutMs = platform::INFINITE;
    // Options and positional words may come in any order.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--timeout") {
            if (i + 1 >= args.size()) return UsageError(kWatch, "--timeout needs a value");
            char* end = nullptr;
            long seconds = std::strtol(args[++i].c_str(), &end, 10);
            // A nonzero *end means trailing characters. The empty check is needed because strtol
            // on "" consumes nothing and leaves *end at '\0'.
            if (*end || args[i].empty() || seconds < 0 || seconds > 86400 * 365)
                return UsageError(kWatch, "not a number of seconds: " + args[i]);
            // For example, "--timeout 30" gives 30000 ms, and 0 makes the wait end at once.
            timeoutMs = static_cast<uint32_t>(seconds) * 1000;
        } else if (!a.empty() && a[0] == '-') {
            return UsageError(kWatch, "unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return UsageError(kWatch, "give a profile and a folder");

    std::unique_ptr<host::CMapiSession> session;
    host::ComPtr<IMsgStore> store;
    // A nonzero LogonProfile result is passed on as the exit code.
    if (int code = LogonProfile(positional[0], session, store)) return code;
    // The tool links the store: it finds and brings the folder up to date
    // directly.
    auto* own = static_cast<CMsgStore*>(store.Get());
    uint64_t id = 0;
    HRESULT hr = FindFolder(*own, positional[1], id);
    if (TSRX_FAILED(hr)) return Failure(ErrorText());
    if (TSRX_FAILED(hr = SyncFolderContents(*own, id))) return Failure(ErrorText());
    // S_FALSE is a success code, so it is checked after the failure test.
    if (hr == S_FALSE) return Failure("the store is offline: nothing to watch");
    // Reports come while the session idles: a watcher idles right after
    // each command rather than after the usual quiet spell.
    CImapXP* imap = own->Session();
    imap->SetIdlePeriods(100, 60000);
    // The session is dropped and connected again with the store's settings section after the idle
    // periods change, and either failure ends the command.
    if (TSRX_FAILED(hr = imap->Disconnect()) ||
        TSRX_FAILED(hr = imap->Connect(own->SettingsSection(), 0)))
        return Failure(ErrorText());

    // The folder is opened through the store's entry ID for id, so its table comes from the MAPI
    // interface.
    std::string entry = own->EntryIdOf(id);
    ULONG type = 0;
    host::ComPtr<IMAPIFolder> folder;
    if (TSRX_FAILED(hr = store->OpenEntry(static_cast<ULONG>(entry.size()),
                                          reinterpret_cast<LPENTRYID>(entry.data()), nullptr, 0,
                                          &type, reinterpret_cast<LPUNKNOWN*>(folder.Out()))))
        return Failure(ErrorText());
    host::ComPtr<IMAPITable> table;
    if (TSRX_FAILED(hr = folder->GetContentsTable(0, table.Out()))) return Failure(ErrorText());
    // The column order must match the indices Remember reads: instance key, UID, flags, subject.
    SizedSPropTagArray<CPrinter::kColumnCount> columns{
        CPrinter::kColumnCount, {PR_INSTANCE_KEY, PR_IMAP_UID, PR_IMAP_FLAGS, kSubjectW}};
    if (TSRX_FAILED(hr = table->SetColumns(columns.get(), 0))) return Failure(ErrorText());
    CPrinter printer(json);
    LPSRowSet rows = nullptr;
    // Asks for every row in one call, filling known_ so that later deletions can be named. No
    // lines are printed for rows already present.
    if (TSRX_FAILED(hr = table->QueryRows(0x7FFFFFFF, 0, &rows))) return Failure(ErrorText());
    for (ULONG i = 0; i < rows->cRows; ++i) {
        Message m;
        std::string key;
        printer.Remember(rows->aRow[i].lpProps, m, key);
    }
    // Safe to free here because Remember copied every value into strings.
    FreeProws(rows);
    LPMAPIADVISESINK raw = nullptr;
    if (TSRX_FAILED(
            hr = host::MakeAdviseSink(
                [&printer](ULONG count, const NOTIFICATION* n) { printer.OnNotify(count, n); },
                &raw)))
        return Failure(ErrorText());
    // sink holds the reference that MakeAdviseSink returned in raw.
    host::ComPtr<IMAPIAdviseSink> sink = host::ComPtr<IMAPIAdviseSink>::Attach(raw);
    ULONG connection = 0;
    if (TSRX_FAILED(hr = table->Advise(fnevTableModified, sink.Get(), &connection)))
        return Failure(ErrorText());
    std::fprintf(stderr, "watching %s\n", positional[1].c_str());
    // Nothing sets this event, so the wait lasts timeoutMs, or forever with INFINITE.
    platform::CEvent never(true, false);
    never.Wait(timeoutMs);
    // Notifications are stopped before the session is disconnected.
    table->Unadvise(connection);
    // Reports still being served end with the session's threads.
    imap->Disconnect();
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
