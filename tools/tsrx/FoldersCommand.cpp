// tsrx folders: the folder tree of a profile's store with counts and classes.
#include <cstdio>
#include <string>
#include <vector>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapTags.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/Json.h"
#include "tools/tsrx/ProfileLogon.h"

namespace tsrx::tool {

namespace {

int RunFolders(const Args& args);

const Command kFolders{
    "folders", "show the folder tree of a profile's store",
    "Usage: tsrx folders PROFILE [--json]\n\n"
    "Logs the profile on, which brings the folder tree up to date with the server\n"
    "when it can be reached, and prints the folders below the top of the\n"
    "mailbox: one line each, indented by level, with the number of messages,\n"
    "the number of unread ones and the folder class when it has one.\n\n"
    "--json prints one JSON array instead, one object per folder in the same\n"
    "order with its name, path, depth, class, counts and server mailbox name.\n",
    RunFolders};
const CommandRegistrar kRegistrar(kFolders);

constexpr ULONG kDisplayName = 0x3001001F;

struct FolderLine {
    std::string name, path, cls, mailbox;
    ULONG depth = 0, count = 0, unread = 0;
};

std::string TextOf(const SPropValue* v)
{
    if (!v) return {};
    if (PROP_TYPE(v->ulPropTag) == PT_UNICODE)
        return v->Value.lpszW ? host::Utf16ToUtf8(v->Value.lpszW) : "";
    if (PROP_TYPE(v->ulPropTag) == PT_STRING8) return v->Value.lpszA ? v->Value.lpszA : "";
    return {};
}

ULONG LongOf(const SPropValue* v)
{
    return v && PROP_TYPE(v->ulPropTag) == PT_LONG ? v->Value.ul : 0;
}

// The folder's children sorted by name, then each one's own children.
HRESULT Walk(IMsgStore* store, IMAPIFolder* folder, const std::string& path, ULONG depth,
             std::vector<FolderLine>& out)
{
    if (depth > 64) return S_OK;  // a cycle would be a broken cache; stop rather than loop
    host::ComPtr<IMAPITable> table;
    HRESULT hr = folder->GetHierarchyTable(0, table.Out());
    if (TSRX_FAILED(hr)) return hr;
    SizedSPropTagArray<6> columns{6,
                                  {kDisplayName, PR_ENTRYID, PR_CONTENT_COUNT, PR_CONTENT_UNREAD,
                                   PR_CONTAINER_CLASS, PR_IMAP_MAILBOX}};
    if (TSRX_FAILED(hr = table->SetColumns(columns.get(), 0))) return hr;
    std::vector<uint8_t> raw(CbNewSSortOrderSet(1));
    auto* order = reinterpret_cast<SSortOrderSet*>(raw.data());
    order->cSorts = 1;
    order->aSort[0] = {kDisplayName, TABLE_SORT_ASCEND};
    if (TSRX_FAILED(hr = table->SortTable(order, 0))) return hr;
    for (;;) {
        LPSRowSet rows = nullptr;
        if (TSRX_FAILED(hr = table->QueryRows(100, 0, &rows))) return hr;
        ULONG got = rows->cRows;
        for (ULONG i = 0; i < got && SUCCEEDED(hr); ++i) {
            const SPropValue* p = rows->aRow[i].lpProps;
            FolderLine line;
            line.name = TextOf(&p[0]);
            line.path = path.empty() ? line.name : path + "/" + line.name;
            line.depth = depth;
            line.count = LongOf(&p[2]);
            line.unread = LongOf(&p[3]);
            line.cls = TextOf(&p[4]);
            line.mailbox = TextOf(&p[5]);
            out.push_back(line);
            if (PROP_TYPE(p[1].ulPropTag) != PT_BINARY) continue;
            ULONG type = 0;
            host::ComPtr<IMAPIFolder> child;
            hr =
                store->OpenEntry(p[1].Value.bin.cb, reinterpret_cast<LPENTRYID>(p[1].Value.bin.lpb),
                                 nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(child.Out()));
            if (SUCCEEDED(hr)) hr = Walk(store, child.Get(), line.path, depth + 1, out);
        }
        FreeProws(rows);
        if (TSRX_FAILED(hr)) return hr;
        if (got == 0) return S_OK;
    }
}

int RunFolders(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kFolders.usage, stdout);
        return kExitOk;
    }
    std::vector<std::string> positional;
    bool json = false;
    for (const std::string& a : args) {
        if (a == "--json")
            json = true;
        else if (!a.empty() && a[0] == '-')
            return UsageError(kFolders, "unknown option " + a);
        else
            positional.push_back(a);
    }
    if (positional.size() != 1) return UsageError(kFolders, "give one profile");

    std::unique_ptr<host::CMapiSession> session;
    host::ComPtr<IMsgStore> store;
    if (int code = LogonProfile(positional[0], session, store)) return code;
    host::ComPtr<IMAPIFolder> subtree;
    HRESULT hr = OpenIpmSubtree(store.Get(), subtree);
    if (TSRX_FAILED(hr)) return Failure(ErrorText());
    std::vector<FolderLine> lines;
    if (TSRX_FAILED(hr = Walk(store.Get(), subtree.Get(), "", 0, lines)))
        return Failure(ErrorText());

    if (json) {
        std::printf("[");
        for (size_t i = 0; i < lines.size(); ++i) {
            const FolderLine& l = lines[i];
            std::printf("%s\n {\"name\":%s,\"path\":%s,\"depth\":%u,\"class\":%s,\"count\":%u,"
                        "\"unread\":%u,\"mailbox\":%s}",
                        i ? "," : "", JsonString(l.name).c_str(), JsonString(l.path).c_str(),
                        l.depth, JsonString(l.cls).c_str(), l.count, l.unread,
                        JsonString(l.mailbox).c_str());
        }
        std::printf("\n]\n");
        return kExitOk;
    }
    for (const FolderLine& l : lines) {
        std::string text(2 * l.depth, ' ');
        text += l.name + "  " + std::to_string(l.count) + " messages, " + std::to_string(l.unread) +
                " unread";
        if (!l.cls.empty()) text += "  " + l.cls;
        if (l.mailbox.empty()) text += "  (local)";
        std::printf("%s\n", text.c_str());
    }
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
