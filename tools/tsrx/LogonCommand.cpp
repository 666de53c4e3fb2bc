// tsrx logon: logs a profile's store on and shows what the client would see.
#include <cstdio>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/PropDump.h"
#include "mapi/host/PropUtil.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/Json.h"
#include "tools/tsrx/ProfileLogon.h"

namespace tsrx::tool {

namespace {

int RunLogon(const Args& args);

const Command kLogon{"logon", "log a profile's store on and show it",
                     "Usage: tsrx logon PROFILE [--json]\n\n"
                     "Logs the profile on as the mail client would: the store opens (or creates)\n"
                     "the account's cache file and, when online, reads the account's client\n"
                     "settings from the server. Prints the store's properties, its receive\n"
                     "folders and the special folders mapped from the server's settings. --json\n"
                     "prints one object with \"properties\", \"receiveFolders\" and\n"
                     "\"specialFolders\".\n",
                     RunLogon};
const CommandRegistrar kRegistrar(kLogon);

// Pairs a JSON key with the store property that holds that special folder's entry ID.
struct Special {
    const char* name;
    ULONG tag;
};
// Special folders print in this order, and an entry whose property the store lacks is left out.
constexpr Special kSpecial[] = {
    {"ipmSubtree", PR_IPM_SUBTREE_ENTRYID},
    {"outbox", PR_IPM_OUTBOX_ENTRYID},
    {"deletedItems", PR_IPM_WASTEBASKET_ENTRYID},
    {"sentItems", PR_IPM_SENTMAIL_ENTRYID},
    {"searchRoot", PR_FINDER_ENTRYID},
    {"calendar", PR_IPM_APPOINTMENT_ENTRYID},
    {"contacts", PR_IPM_CONTACT_ENTRYID},
    {"journal", PR_IPM_JOURNAL_ENTRYID},
    {"notes", PR_IPM_NOTE_ENTRYID},
    {"tasks", PR_IPM_TASK_ENTRYID},
    {"drafts", PR_IPM_DRAFTS_ENTRYID},
    {"deferredAction", 0x661F0102},
};

// Puts ", " between items inside open and close; no items give just the pair, e.g. {}.
std::string Join(const std::vector<std::string>& items, const char* open, const char* close)
{
    std::string out = open;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + items[i];
    return out + close;
}

int RunLogon(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kLogon.usage, stdout);
        return kExitOk;
    }
    bool json = false;
    std::string profile;
    // --json may come before or after the profile; any other dash argument is rejected, and a
    // second name is an error.
    for (const std::string& a : args) {
        if (a == "--json")
            json = true;
        else if (!a.empty() && a[0] == '-')
            return UsageError(kLogon, "unknown option " + a);
        else if (profile.empty())
            profile = a;
        else
            return UsageError(kLogon, "one profile only");
    }
    if (profile.empty()) return UsageError(kLogon, "which profile?");
    std::unique_ptr<host::CMapiSession> session;
    host::ComPtr<IMsgStore> store;
    // A nonzero result from LogonProfile is returned as the exit code.
    if (int code = LogonProfile(profile, session, store)) return code;

    ULONG count = 0;
    LPSPropValue props = nullptr;
    // A null tag list asks the store for all its properties.
    HRESULT hr = store->GetProps(nullptr, 0, &count, &props);
    if (TSRX_FAILED(hr)) return Failure(ErrorText());
    // props stays in use past this point, because the special-folder lookup below reads it again.
    host::MapiPtr<SPropValue> owner(props);
    std::vector<std::string> lines = host::FormatProps(count, props, false);

    host::ComPtr<IMAPITable> table;
    if (TSRX_FAILED(hr = store->GetReceiveFolderTable(0, table.Out()))) return Failure(ErrorText());
    LPSRowSet rows = nullptr;
    // At most 1000 receive-folder rows are read, in one call.
    if (TSRX_FAILED(hr = table->QueryRows(1000, 0, &rows))) return Failure(ErrorText());
    std::vector<std::pair<std::string, std::string>> receive;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        // Either property may be missing from a row: a missing class becomes an empty class, and a
        // missing entry ID an empty folder name.
        const SPropValue* cls = PpropFindProp(row.lpProps, row.cValues, PR_MESSAGE_CLASS);
        const SPropValue* id = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID);
        receive.emplace_back(cls && cls->Value.lpszA ? cls->Value.lpszA : "",
                             id ? FolderNameOf(store.Get(), id->Value.bin) : "");
    }
    // receive holds copies of the strings, so the row set can be freed before anything is printed.
    FreeProws(rows);
    std::vector<std::pair<std::string, std::string>> special;
    for (const Special& s : kSpecial)
        if (const SPropValue* id = PpropFindProp(props, count, s.tag))
            special.emplace_back(s.name, FolderNameOf(store.Get(), id->Value.bin));

    if (json) {
        std::vector<std::string> p, r, f;
        for (const std::string& line : lines) {
            // Splits each formatted line at its first " = " into key and value; a line without it
            // gives an empty value.
            size_t eq = line.find(" = ");
            p.push_back(JsonString(line.substr(0, eq)) + ": " +
                        JsonString(eq == std::string::npos ? "" : line.substr(eq + 3)));
        }
        for (const auto& [cls, folder] : receive)
            r.push_back("{\"class\": " + JsonString(cls) + ", \"folder\": " + JsonString(folder) +
                        "}");
        for (const auto& [name, folder] : special)
            f.push_back(JsonString(name) + ": " + JsonString(folder));
        // properties and specialFolders are objects keyed by name, while receiveFolders is an
        // array of class and folder pairs.
        std::printf("{\"properties\": %s, \"receiveFolders\": %s, \"specialFolders\": %s}\n",
                    Join(p, "{", "}").c_str(), Join(r, "[", "]").c_str(),
                    Join(f, "{", "}").c_str());
        return kExitOk;
    }
    std::printf("Store properties:\n");
    for (const std::string& line : lines)
        std::printf("  %s\n", line.c_str());
    std::printf("Receive folders:\n");
    for (const auto& [cls, folder] : receive)
        std::printf("  %-20s %s\n", cls.empty() ? "(default)" : cls.c_str(), folder.c_str());
    std::printf("Special folders:\n");
    for (const auto& [name, folder] : special)
        std::printf("  %-20s %s\n", name.c_str(), folder.c_str());
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
