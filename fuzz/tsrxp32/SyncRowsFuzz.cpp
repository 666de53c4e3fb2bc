// Tree and contents synchronisation rows decoded from the input, applied to
// a store's cache in their order, contradictions included (erasing
// what is unknown, the same message new twice, a folder moved below its own
// child, renamed onto another's name). Whatever the rows say, nothing
// crashes and the cache stays whole: the file checks clean, every object
// hangs below the store, a folder holds each UID once and its counts match
// its messages.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mapi/boundary/MapiTags.h"
#include "mapi/host/HostSession.h"
#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/FolderTree.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "mapi/tsrxp32/store/TreeSync.h"

using namespace tsrx;

namespace {

constexpr MAPIUID kSection = {{0x46, 0x55, 0x5A, 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};

[[noreturn]] void Broken(const std::string& what)
{
    std::fprintf(stderr, "inconsistent cache: %s\n", what.c_str());
    std::abort();
}

struct World {
    std::string dir;
    std::shared_ptr<host::CProfile> profile;
    std::shared_ptr<host::CHostSession> session;
    host::ComPtr<IMAPISupport> support;
};

World& TheWorld()
{
    static World* world = [] {
        auto* w = new World;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tsrx-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) Broken("no temporary folder");
        w->dir = pattern;
        // The run ends with exit(); the store's file goes with its folder.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(TheWorld().dir, ignored);
        });
        ::setenv("TMPDIR", w->dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (w->dir + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (w->dir + "/data").c_str(), 1);
        ::setenv("TSRXP_SYSTEM_CONFIG", (w->dir + "/etc").c_str(), 1);
        if (FAILED(host::CProfile::Open("fuzz", true, w->profile))) Broken("no profile");
        w->session = host::CHostSession::Create(w->profile);
        if (FAILED(w->profile->CreateSection(kSection)) ||
            FAILED(w->session->CreateSupport(kSection, MAPI_STORE_PROVIDER, w->support.Out())))
            Broken("no support object");
        host::ComPtr<IProfSect> section;
        if (FAILED(w->profile->OpenSection(kSection, true, section.Out()))) Broken("no section");
        std::string provider(UidBytes(kStoreProviderUid));
        SPropValue values[5] = {};
        values[0].ulPropTag = PR_MDB_PROVIDER;
        values[0].Value.bin = {static_cast<ULONG>(provider.size()),
                               reinterpret_cast<BYTE*>(provider.data())};
        values[1].ulPropTag = PR_ACCOUNT;
        values[1].Value.lpszA = const_cast<char*>("alice");
        values[2].ulPropTag = PR_TSRX_STATE;  // offline: no server is asked
        values[3].ulPropTag = PR_TSRX_SERVER;
        values[3].Value.lpszA = const_cast<char*>("127.0.0.1");
        values[4].ulPropTag = PR_TSRX_PASSWORD;
        values[4].Value.lpszA = const_cast<char*>("unused");
        if (FAILED(section->SetProps(5, values, nullptr))) Broken("section not written");
        return w;
    }();
    return *world;
}

// Reads the input as a stream of small choices; zeros once it is spent.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

// One decoded row with the storage its values point into.
struct Row {
    std::vector<SPropValue> props;
    std::deque<std::string> texts;  // stays where it is as it grows
    const char* Keep(std::string text)
    {
        texts.push_back(std::move(text));
        return texts.back().c_str();
    }
    void Long(ULONG tag, ULONG value)
    {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.ul = value;
        props.push_back(v);
    }
    void Text(ULONG tag, const char* text)
    {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszA = const_cast<char*>(text);
        props.push_back(v);
    }
};

// A few identifiers and names, so that rows meet each other's folders.
std::string Ident(uint8_t b) { return "id" + std::to_string(b % 6); }

std::string MailboxName(Bytes& in)
{
    static const char* const levels[] = {"A", "B", "INBOX", "Caf&AOk-", "&-x", "B/A", "A/B/C", ""};
    std::string name = "~alice";
    for (int depth = 1 + in.Next() % 3; depth > 0; --depth)
        name += std::string("/") + levels[in.Next() % 8];
    return name;
}

void TreeRow(Bytes& in, uint8_t kind, Row& row)
{
    static const ULONG events[] = {IMAP_SYNC_CREATE, IMAP_SYNC_DELETE, IMAP_SYNC_RENAME,
                                   IMAP_SYNC_KEY};
    ULONG event = events[kind % 4];
    row.Long(PR_IMAP_SYNC_EVENT, event);
    if (event == IMAP_SYNC_KEY) {
        row.Text(PR_IMAP_SYNC_KEY, row.Keep(std::to_string(in.Next())));
        return;
    }
    row.Text(PR_IMAP_MAILBOX_ID, row.Keep(Ident(in.Next())));
    if (event == IMAP_SYNC_DELETE) return;
    uint8_t shape = in.Next();
    if (shape & 1) row.Text(PR_IMAP_MAILBOX, row.Keep(MailboxName(in)));
    if (shape & 2) row.Text(PR_IMAP_PARENT_ID, row.Keep(Ident(in.Next())));
    if (shape & 4) row.Text(PR_CONTAINER_CLASS, shape & 8 ? "IPF.Contact" : "IPF.Note");
    if (shape & 16) row.Long(PR_CONTENT_COUNT, in.Next());
}

void ContentsRow(Bytes& in, uint8_t kind, Row& row)
{
    static const ULONG events[] = {IMAP_SYNC_NEW, IMAP_SYNC_UPDATED, IMAP_SYNC_ERASE,
                                   IMAP_SYNC_KEY};
    ULONG event = events[kind % 4];
    row.Long(PR_IMAP_SYNC_EVENT, event);
    if (event == IMAP_SYNC_KEY) {
        row.Text(PR_IMAP_SYNC_KEY, row.Keep("1." + std::to_string(in.Next())));
        SPropValue more{};
        more.ulPropTag = PR_IMAP_SYNC_MORE;
        more.Value.b = in.Next() & 1;
        row.props.push_back(more);
        return;
    }
    uint8_t shape = in.Next();
    // A row without its UID now and then: the server may send nonsense.
    if (shape != 0xFF) row.Long(PR_IMAP_ORIGUID, 1 + in.Next() % 12);
    if (event == IMAP_SYNC_ERASE) return;
    if (shape & 1) row.Long(PR_IMAP_FLAGS, in.Next() & 0x3F);
    if (shape & 2) row.Long(PR_MESSAGE_SIZE, in.Next() * 97u);
    if (shape & 4) {
        std::string header;
        for (int n = in.Next() % 48; n > 0; --n)
            header += static_cast<char>(in.Next());
        row.Text(PR_TRANSPORT_MESSAGE_HEADERS, row.Keep("Subject: " + header + "\r\n\r\n"));
    }
    if (shape & 8) row.Long(0x10900003, in.Next() % 3);  // an attribute: PR_FLAG_STATUS
    if (shape & 16) row.Long(PR_MESSAGE_FLAGS, in.Next());
    if (shape & 32) row.Long(PR_IMAP_SYNC_EVENT, in.Next() % 8);  // a second, contradicting event
}

// The subtree and every folder below it.
HRESULT AllFolders(CMsgStore& store, uint64_t subtree, std::vector<uint64_t>& folders)
{
    folders = {subtree};
    for (size_t i = 0; i < folders.size(); ++i) {
        std::vector<uint64_t> children;
        HRESULT hr = store.Cache().Children(folders[i], kFolderRecordType, children);
        if (FAILED(hr)) return hr;
        folders.insert(folders.end(), children.begin(), children.end());
        if (folders.size() > 10000) Broken("a folder below itself");
    }
    return S_OK;
}

// The folder's counts agree with its messages, and no UID is there twice.
void CheckFolder(CMsgStore& store, uint64_t folder)
{
    std::vector<uint64_t> messages;
    if (FAILED(store.Cache().Children(folder, kMessageRecordType, messages)))
        Broken("messages not listed");
    std::set<ULONG> uids;
    ULONG count = 0, unread = 0;
    for (uint64_t id : messages) {
        PropArray props;
        if (FAILED(store.Cache().ReadProps(id, props))) Broken("a message record unreadable");
        const SPropValue* uid = props.Find(PR_IMAP_UID);
        if (!uid) Broken("a message without UID");
        if (!uids.insert(uid->Value.ul).second) Broken("one UID cached twice");
        const SPropValue* flags = props.Find(PR_IMAP_FLAGS);
        ULONG bits = flags ? flags->Value.ul : 0;
        if (bits & IMAP_FLAG_DELETED) continue;
        ++count;
        unread += !(bits & IMAP_FLAG_SEEN);
    }
    PropArray props;
    if (FAILED(store.ObjectProps(folder, props))) Broken("a folder record unreadable");
    const SPropValue* c = props.Find(PR_CONTENT_COUNT);
    const SPropValue* u = props.Find(PR_CONTENT_UNREAD);
    if (!c || !u || c->Value.ul != count || u->Value.ul != unread)
        Broken("counts differ from the messages");
}

// Every object the catalogue lists hangs below the store record: none is
// cut off in a loop of folders.
void CheckReachable(CMsgStore& store, uint32_t liveStreams)
{
    std::vector<uint64_t> pending = {store.Cache().StoreRecord()};
    size_t reached = 0;
    while (!pending.empty()) {
        uint64_t id = pending.back();
        pending.pop_back();
        ++reached;
        std::vector<uint64_t> children;
        if (FAILED(store.Cache().Children(id, 0, children))) Broken("children not listed");
        pending.insert(pending.end(), children.begin(), children.end());
        if (reached > 100000) Broken("a loop of objects");
    }
    // The store record's catalogue and two tables are streams of their own.
    if (reached + 3 != liveStreams) Broken("objects cut off from the store");
}

// One store for the whole run: opening a store writes its profile, which
// costs disk flushes. Each input starts from an empty folder tree below the
// IPM subtree, where all its rows land.
CMsgStore& TheStore()
{
    static CMsgStore* store = [] {
        World& world = TheWorld();
        CMsgStore* raw = nullptr;
        if (FAILED(CMsgStore::Create(&raw))) Broken("no store");
        raw->SetAccount("alice");
        if (raw->Init(world.support.Get(), nullptr, 0, world.dir + "/alice.dat", "fuzz") != S_OK)
            Broken("store not opened");
        return raw;
    }();
    return *store;
}

uint64_t EmptySubtree(CMsgStore& store)
{
    uint64_t subtree = 0;
    std::vector<FolderEntry> children;
    if (FAILED(IpmSubtree(store, subtree)) || FAILED(ListFolders(store, subtree, false, children)))
        Broken("no IPM subtree");
    for (const FolderEntry& child : children)
        if (FAILED(RemoveFolder(store, child.id, FolderRemoval::Whole))) Broken("not removed");
    if (FAILED(RemoveFolder(store, subtree, FolderRemoval::Messages)) ||
        FAILED(store.SetSyncKey(subtree, "")))
        Broken("the subtree not emptied");
    return subtree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    CMsgStore& store = TheStore();
    const uint64_t subtree = EmptySubtree(store);

    Bytes in(data, size);
    std::vector<uint64_t> folders;
    while (in.More()) {
        // A batch: tree rows, or contents rows for one folder.
        uint8_t head = in.Next();
        bool tree = head & 0x80;
        size_t count = 1 + (head & 0x0F);
        uint8_t target = in.Next();
        std::vector<Row> rows(count);
        for (Row& row : rows) {
            uint8_t kind = in.Next();
            if (tree)
                TreeRow(in, kind, row);
            else
                ContentsRow(in, kind, row);
        }
        std::vector<ImapRow> made;
        for (Row& row : rows)
            made.push_back(
                ImapRow{IMAP_SYNC, static_cast<ULONG>(row.props.size()), row.props.data()});
        if (FAILED(AllFolders(store, subtree, folders))) Broken("folders not listed");
        if (tree) {
            (void)ApplyTreeRows(store, made.data(), static_cast<ULONG>(made.size()));
        } else {
            uint64_t folder = folders[target % folders.size()];
            bool more = false;
            if (SUCCEEDED(ApplySyncRows(store, folder, made.data(), static_cast<ULONG>(made.size()),
                                        more)))
                CheckFolder(store, folder);
        }
    }
    if (FAILED(AllFolders(store, subtree, folders))) Broken("folders not listed");

    CSharedStreamDatabase db;
    StreamCheckReport report;
    if (db.Init(store.Cache().Path(), CStreamDatabase::kOpenExisting) != S_OK ||
        FAILED(CheckStreamDatabase(db, WalkStoreStreams, report)))
        Broken("the file does not open");
    for (const std::string& problem : report.problems)
        Broken(problem);
    db.Done();
    CheckReachable(store, report.liveStreams);
    return 0;
}
