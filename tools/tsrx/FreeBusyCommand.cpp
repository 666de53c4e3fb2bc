// tsrx freebusy: drives the connector's free/busy provider as the mail
// client would: reads another user's published busy times, and publishes
// the user's own.
#include <cstdio>
#include <string>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/Profile.h"
#include "mapi/tsrxp32/freebusy/CalendarBusyTimes.h"
#include "mapi/tsrxp32/freebusy/FreeBusySupport.h"
#include "mapi/tsrxp32/freebusy/WebFiles.h"
#include "mapi/tsrxp32/session/ProviderSections.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "platform/FileTime.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/FreeBusyTimes.h"
#include "tools/tsrx/Json.h"
#include "tools/tsrx/ProfileLogon.h"

namespace tsrx::tool {

namespace {

using namespace tsrx::mmconv;

// Declared ahead so kFreeBusy can name it as its handler.
int RunFreeBusy(const Args& args);

const Command kFreeBusy{
    "freebusy", "read and publish free/busy times on the server",
    "Usage: tsrx freebusy get PROFILE ADDRESS --from TIME --to TIME [--json]\n"
    "       tsrx freebusy publish PROFILE [--from TIME --to TIME] [--organizer ADDRESS]\n"
    "                             [--busy|--tentative|--oof|--free START/END ...]\n"
    "       tsrx freebusy unpublish PROFILE\n\n"
    "get logs on with the profile and prints the busy times that ADDRESS has\n"
    "published for the range, one block a line (start, end, kind), or as one\n"
    "JSON object with --json.\n\n"
    "publish stores the profile user's free/busy times for the range, replacing\n"
    "what was published before. Without blocks on the command line they come\n"
    "from the calendar folder, brought up to date with the server first:\n"
    "every busy, tentative and out-of-office appointment, recurring ones\n"
    "expanded, overlaps resolved in favour of the stronger kind. The range is\n"
    "then from the start of today (UTC) for eight weeks unless given. Given\n"
    "blocks are published as they are: free ones and those that overlap an\n"
    "earlier one are left out.\n\n"
    "unpublish removes the profile user's published free/busy times.\n\n"
    "TIME is UTC: 2026-12-14T09:00Z, 2026-12-14T09:00:00Z or 20261214T090000Z.\n\n"
    "Example: tsrx freebusy publish demo --from 2026-12-14T00:00Z --to "
    "2026-12-21T00:00Z \\\n"
    "           --busy 2026-12-14T09:00Z/2026-12-14T10:00Z\n"
    "         tsrx freebusy get demo bob@example.com --from 2026-12-14T00:00Z --to "
    "2026-12-21T00:00Z\n",
    RunFreeBusy};
// Built from kFreeBusy during static initialisation; no other code in this file refers to it.
const CommandRegistrar kRegistrar(kFreeBusy);

// from and to are FILETIME values held as 64-bit counts. haveFrom and haveTo record whether each
// was given. blocks collects the block options in command-line order.
struct Options {
    std::vector<std::string> positional;
    uint64_t from = 0, to = 0;
    bool haveFrom = false, haveTo = false, json = false;
    std::string organizer;
    std::vector<FBBlock_1> blocks;
};

// Parses START/END into one block of the given status, converting both UTC times to rtimes. It
// fails, appending nothing, on a missing slash, an unparsable time, a time outside the rtime
// range, or an end that is not after its start.
bool ParseBlock(const std::string& text, FBStatus status, std::vector<FBBlock_1>& blocks)
{
    const size_t slash = text.find('/');
    uint64_t start = 0, end = 0;
    FBBlock_1 block{0, 0, status};
    if (slash == std::string::npos || !ParseUtcTime(text.substr(0, slash), start) ||
        !ParseUtcTime(text.substr(slash + 1), end) || !FileTimeToRTime(start, block.m_tmStart) ||
        !FileTimeToRTime(end, block.m_tmEnd) || block.m_tmEnd <= block.m_tmStart)
        return false;
    blocks.push_back(block);
    return true;
}

// Empty on success, else what is wrong.
std::string ParseOptions(const Args& args, Options& options)
{
    // Each option maps to the status that ParseBlock gives its blocks. Blocks of all four kinds
    // are collected here.
    static const std::pair<const char*, FBStatus> kKinds[] = {{"--free", fbFree},
                                                              {"--tentative", fbTentative},
                                                              {"--busy", fbBusy},
                                                              {"--oof", fbOutOfOffice}};
    // Scanning starts at 1 because args[0] is the verb.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--json") {
            options.json = true;
            continue;
        }
        // Anything not starting with two dashes is positional, including an argument with a single
        // dash.
        if (arg.rfind("--", 0) != 0) {
            options.positional.push_back(arg);
            continue;
        }
        // Every option other than --json takes the next argument as its value. An option in last
        // place is an error.
        if (i + 1 >= args.size()) return arg + " needs a value";
        const std::string& value = args[++i];
        if (arg == "--from" || arg == "--to") {
            uint64_t& time = arg == "--from" ? options.from : options.to;
            if (!ParseUtcTime(value, time)) return "not a UTC time: " + value;
            (arg == "--from" ? options.haveFrom : options.haveTo) = true;
        } else if (arg == "--organizer") {
            options.organizer = value;
        } else {
            bool known = false;
            // Each block option appends one block, so repeating an option publishes several
            // blocks.
            for (const auto& [name, status] : kKinds)
                if (arg == name) {
                    known = true;
                    if (!ParseBlock(value, status, options.blocks))
                        return "not a period START/END of UTC times: " + value;
                }
            if (!known) return "unknown option " + arg;
        }
    }
    // unpublish skips the range checks. Unpublish itself rejects any range or block that was
    // given.
    if (args[0] == "unpublish") return "";
    // Only when no block, --from or --to was given: the range starts at the last UTC midnight and
    // runs 56 days. Because the FILETIME epoch is a UTC midnight, now minus now % kDay is that
    // midnight.
    if (args[0] == "publish" && options.blocks.empty() && !options.haveFrom && !options.haveTo) {
        const uint64_t now = platform::FileTimeToUInt64(platform::GetSystemTimeAsFileTime());
        constexpr uint64_t kDay = 1440 * kFileTimePerMinute;
        options.from = now - now % kDay;
        options.to = options.from + 56 * kDay;
        return "";
    }
    // get, and publish with blocks or with only one bound, need both bounds. An equal from and to
    // is allowed.
    if (!options.haveFrom || !options.haveTo) return "--from and --to are needed";
    if (options.to < options.from) return "the range ends before it starts";
    return "";
}

// The session the profile's store would log on with.
int Connect(const std::string& profileName, CImapXP& session)
{
    // Opens the named profile, takes its account section, and connects session with it even when
    // offline. A nonzero result is the exit status from Failure.
    std::shared_ptr<host::CProfile> profile;
    if (TSRX_FAILED(host::CProfile::Open(profileName, false, profile))) return Failure(ErrorText());
    IProfSect* section = nullptr;
    if (TSRX_FAILED(profile->OpenSection(kAccountSection, true, &section)))
        return Failure("profile \"" + profileName +
                       "\" has no account settings; see tsrx profile create");
    HRESULT hr = session.Connect(section, IMAP_CONNECT_EVEN_OFFLINE);
    // The section is released right after Connect, whether or not the connect succeeded.
    section->Release();
    if (TSRX_FAILED(hr)) return Failure(session.ErrorText());
    return kExitOk;
}

// Needs the profile and one address. Loads that address's data, enumerates its blocks in the range
// in batches of 64, and releases the provider objects before reporting.
int Get(const Options& options)
{
    if (options.positional.size() != 2)
        return UsageError(kFreeBusy, "get needs a profile and an address");
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    if (int code = Connect(options.positional[0], session); code != kExitOk) return code;
    host::ComPtr<CFreeBusySupport> support(new CFreeBusySupport, false);
    support->Logon(&session);
    host::ComPtr<IFreeBusyData> data;
    HRESULT result = E_FAIL;
    // hr is the outcome of the call and result the outcome for the one address. Both must succeed
    // before enumeration.
    HRESULT hr = support->LoadFreeBusyData(1, &options.positional[1], data.Out(), &result);
    std::vector<FBBlock_1> blocks;
    host::ComPtr<IEnumFBBlock> cursor;
    if (SUCCEEDED(hr) && SUCCEEDED(hr = result))
        hr = data->EnumBlocks(cursor.Out(), platform::UInt64ToFileTime(options.from),
                              platform::UInt64ToFileTime(options.to));
    // Each batch is appended before hr is tested, so the blocks of the final call are kept.
    // Enumeration stops at the first result other than S_OK.
    while (SUCCEEDED(hr)) {
        FBBlock_1 batch[64];
        LONG got = 0;
        hr = cursor->Next(64, batch, &got);
        blocks.insert(blocks.end(), batch, batch + got);
        if (hr != S_OK) break;
    }
    // E_PENDING gets its own text naming the address. Either reason is taken before the teardown
    // below.
    const std::string reason =
        hr == E_PENDING ? "no free/busy text for " + options.positional[1] : ErrorText();
    // The data and cursor are released before Logoff, and the session is disconnected last. Only
    // then is a failure reported.
    data.Reset();
    cursor.Reset();
    support->Logoff();
    session.Disconnect();
    if (TSRX_FAILED(hr)) return Failure(reason);

    if (options.json) {
        std::string out = "{\"address\":" + JsonString(options.positional[1]) + ",\"blocks\":[";
        for (size_t i = 0; i < blocks.size(); ++i)
            out += std::string(i ? "," : "") + "{\"start\":\"" + RTimeText(blocks[i].m_tmStart) +
                   "\",\"end\":\"" + RTimeText(blocks[i].m_tmEnd) + "\",\"status\":\"" +
                   FBTypeName(blocks[i].m_fbstatus) + "\"}";
        std::printf("%s]}\n", out.c_str());
    } else {
        for (const FBBlock_1& block : blocks)
            std::printf("%s  %s  %s\n", RTimeText(block.m_tmStart).c_str(),
                        RTimeText(block.m_tmEnd).c_str(), FBTypeName(block.m_fbstatus));
    }
    return kExitOk;
}

// Hands the blocks to the provider as the mail client would, for the range.
HRESULT PublishBlocks(CImapXP& session, const Options& options,
                      const std::vector<FBBlock_1>& blocks)
{
    // Logs support on the session, asks for an update object for options.organizer, publishes the
    // blocks, then sets the range. The update is released before Logoff, and the first failure is
    // returned.
    host::ComPtr<CFreeBusySupport> support(new CFreeBusySupport, false);
    support->Logon(&session);
    host::ComPtr<CFreeBusyUpdate> update;
    HRESULT hr = support->PublishFreeBusyData(1, &options.organizer, update.Out());
    if (SUCCEEDED(hr)) hr = update->PublishFB(blocks.data(), static_cast<LONG>(blocks.size()));
    if (SUCCEEDED(hr))
        hr = update->SetFBRange(platform::UInt64ToFileTime(options.from),
                                platform::UInt64ToFileTime(options.to));
    update.Reset();
    support->Logoff();
    return hr;
}

// The profile's calendar: the top-level folder of appointments, the
// first by name when there are several.
const ListedFolder* FindCalendar(const std::vector<ListedFolder>& folders)
{
    // Returns the first folder in list order at depth 0 whose class is IPF.Appointment, or null
    // when there is none.
    for (const ListedFolder& folder : folders)
        if (folder.depth == 0 && folder.cls == "IPF.Appointment") return &folder;
    return nullptr;
}

// Publishes the busy times read from the profile's calendar after syncing that folder with the
// server.
int PublishCalendar(const Options& options)
{
    LONG from = 0, to = 0;
    // Both bounds must fit in an rtime, or the range is rejected as a usage error.
    if (!FileTimeToRTime(options.from, from) || !FileTimeToRTime(options.to, to))
        return UsageError(kFreeBusy, "the range lies outside what free/busy holds");
    const std::string& profile = options.positional[0];
    std::unique_ptr<host::CMapiSession> mapi;
    host::ComPtr<IMsgStore> store;
    if (int code = LogonProfile(profile, mapi, store)) return code;
    std::vector<ListedFolder> folders;
    if (TSRX_FAILED(ListFolders(store.Get(), folders))) return Failure(ErrorText());
    const ListedFolder* calendar = FindCalendar(folders);
    if (!calendar)
        return Failure("the profile has no calendar folder; 'tsrx folders " + profile +
                       "' lists the folders");
    // The tool links the store: it brings the calendar up to date directly.
    auto* own = static_cast<CMsgStore*>(store.Get());
    // The server session the store already holds, reused for the sync and for publishing.
    CImapXP* session = own->Session();
    if (!session) return Failure("the store has no server session");
    HRESULT hr = session->Connect(own->SettingsSection(), IMAP_CONNECT_OFFLINE_OK);
    // An S_FALSE from Connect is reported as an unreachable server, and nothing is published.
    if (hr == 1 || hr == S_FALSE)
        return Failure("the server cannot be reached; nothing was published");
    // The folder sync runs only when the connect succeeded. A failure of either step ends the
    // command.
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = SyncFolderContents(*own, calendar->id)))
        return Failure(ErrorText());
    // An S_FALSE from the sync also ends the command with nothing published.
    if (hr == S_FALSE) return Failure("the server cannot be reached; nothing was published");
    // The folder is opened through the store by an entry id built from the store's Uid and the
    // folder's id.
    const std::string entryId = MakeObjectEntryId(own->Uid(), calendar->id);
    host::ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    if (TSRX_FAILED(
            hr = store->OpenEntry(static_cast<ULONG>(entryId.size()),
                                  reinterpret_cast<LPENTRYID>(const_cast<char*>(entryId.data())),
                                  nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(folder.Out()))))
        return Failure(ErrorText());
    std::vector<FBBlock_1> blocks;
    if (TSRX_FAILED(hr = ReadCalendarBusyTimes(store.Get(), folder.Get(), from, to, blocks)))
        return Failure(ErrorText());
    // S_FALSE from ReadCalendarBusyTimes means some items were skipped. A warning goes to stderr,
    // and the blocks that were read are still published.
    if (hr == S_FALSE)
        std::fprintf(stderr, "tsrx: some calendar items could not be read and were left out\n");
    if (TSRX_FAILED(PublishBlocks(*session, options, blocks))) return Failure(ErrorText());
    return kExitOk;
}

// Takes one profile and no --json. Without blocks it publishes the calendar; with blocks it
// publishes them as given over a session of its own from Connect.
int Publish(const Options& options)
{
    if (options.positional.size() != 1) return UsageError(kFreeBusy, "publish needs a profile");
    if (options.json) return UsageError(kFreeBusy, "publish has no --json");
    if (options.blocks.empty()) return PublishCalendar(options);
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    if (int code = Connect(options.positional[0], session); code != kExitOk) return code;
    HRESULT hr = PublishBlocks(session, options, options.blocks);
    // The reason is read before Disconnect, so a failure reports the publishing error.
    const std::string reason = ErrorText();
    session.Disconnect();
    if (TSRX_FAILED(hr)) return Failure(reason);
    return kExitOk;
}

// Accepts a profile and nothing else. It deletes the web file named kFreeBusyFileName through a
// session of its own.
int Unpublish(const Options& options)
{
    if (options.positional.size() != 1 || options.haveFrom || options.haveTo || options.json ||
        !options.blocks.empty() || !options.organizer.empty())
        return UsageError(kFreeBusy, "unpublish takes a profile only");
    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    if (int code = Connect(options.positional[0], session); code != kExitOk) return code;
    HRESULT hr = DeleteWebFile(session, kFreeBusyFileName);
    const std::string reason = ErrorText();
    session.Disconnect();
    if (TSRX_FAILED(hr)) return Failure(reason);
    return kExitOk;
}

int RunFreeBusy(const Args& args)
{
    // The verb is checked before ParseOptions, which reads args[0] to tell the verbs apart.
    if (args.empty()) return UsageError(kFreeBusy, "missing get or publish");
    if (args[0] != "get" && args[0] != "publish" && args[0] != "unpublish")
        return UsageError(kFreeBusy, "unknown verb " + args[0]);
    Options options;
    if (std::string problem = ParseOptions(args, options); !problem.empty())
        return UsageError(kFreeBusy, problem);
    if (args[0] == "unpublish") return Unpublish(options);
    return args[0] == "get" ? Get(options) : Publish(options);
}

}  // namespace

}  // namespace tsrx::tool
