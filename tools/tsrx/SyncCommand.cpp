// tsrx sync: brings the cached folders of a profile's store up to date with
// the server, showing how far it has come.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/tsrxp32/session/ImapTags.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "mapi/tsrxp32/store/ContentsSync.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "platform/Terminal.h"
#include "tools/tsrx/Command.h"
#include "tools/tsrx/Json.h"
#include "tools/tsrx/ProfileLogon.h"

namespace tsrx::tool {

namespace {

// Declared ahead so that kSync can name it as its handler.
int RunSync(const Args& args);

const Command kSync{
    "sync", "bring a profile's folders up to date with the server",
    "Usage: tsrx sync PROFILE [FOLDER...] [--quiet] [--json]\n\n"
    "Logs the profile on, which brings the folder tree up to date, then\n"
    "synchronises the contents of the named folders, or of every folder of the\n"
    "server when none is named. FOLDER is the folder's path below the top of the\n"
    "mailbox, levels joined by '/' (Inbox, Projects/Launch), compared without\n"
    "case. Only what changed since the last run is fetched.\n\n"
    "On a terminal a progress bar on stderr shows the folders and messages done\n"
    "of the total; then one line per folder tells its messages and the changes\n"
    "taken in. --quiet prints nothing but errors. --json prints one JSON object\n"
    "per line instead: \"start\", \"progress\" after each batch, \"folder\" when a\n"
    "folder is done, \"error\", and \"done\" at the end.\n\n"
    "Exit code 0 when every folder is in step, 1 when one failed or the server\n"
    "could not be reached (the cache keeps what it had), 2 for wrong arguments.\n",
    RunSync};
const CommandRegistrar kRegistrar(kSync);

// Lines prints a line per folder plus, on a terminal, a bar; Quiet prints only errors; Json prints
// one event object per line.
enum class Output { Lines, Quiet, Json };

// The bar appears only for Lines output with stderr on a terminal, so redirected and quiet runs
// never get the control sequences.
bool ShowsBar(Output output) { return output == Output::Lines && platform::StderrIsTerminal(); }

// What a run has done so far, and its display.
class CProgress {
public:
    // folders and messages are the run's totals, and messages is 0 when no server counts were
    // asked for. The start event is printed here, so the caller must count before constructing.
    CProgress(Output output, size_t folders, ULONG messages)
        : output_(output), bar_(ShowsBar(output)), folders_(folders), messages_(messages)
    {
        if (output_ == Output::Json)
            std::printf("{\"event\":\"start\",\"folders\":%zu,\"messages\":%u}\n", folders_,
                        messages_);
        Draw("");
    }

    // Only redraws the bar with the folder's path; nothing is counted.
    void Begin(const ListedFolder& folder) { Draw(folder.path); }

    // changes is one batch's count. running_ sums the current folder's batches and changes_ sums
    // the whole run; the JSON event carries running_, the folder's total so far.
    void Batch(const ListedFolder& folder, ULONG changes)
    {
        running_ += changes;
        changes_ += changes;
        if (output_ == Output::Json)
            std::printf("{\"event\":\"progress\",\"path\":%s,\"changes\":%u}\n",
                        JsonString(folder.path).c_str(), running_);
        Draw(folder.path);
    }

    // serverCount: the folder's messages on the server, the share of the
    // total it stands for.
    void FolderDone(const ListedFolder& folder, ULONG serverCount, ULONG cached, bool local)
    {
        // The bar advances by the folder's server count, not by its changes, so a finished folder
        // adds its full share of the total.
        ++done_;
        doneMessages_ += serverCount;
        // The bar line is erased before printing so that the folder line does not land on top of
        // it.
        Clear();
        if (output_ == Output::Json)
            std::printf("{\"event\":\"folder\",\"path\":%s,\"mailbox\":%s,\"messages\":%u,"
                        "\"changes\":%u,\"local\":%s,\"done\":%zu,\"folders\":%zu}\n",
                        JsonString(folder.path).c_str(), JsonString(folder.mailbox).c_str(), cached,
                        running_, local ? "true" : "false", done_, folders_);
        else if (output_ == Output::Lines && local)
            std::printf("%s  local folder, nothing to synchronise\n", folder.path.c_str());
        else if (output_ == Output::Lines)
            std::printf("%s  %u message%s, %u change%s\n", folder.path.c_str(), cached,
                        cached == 1 ? "" : "s", running_, running_ == 1 ? "" : "s");
        // stdout is flushed so the folder line appears before the bar is redrawn on stderr.
        std::fflush(stdout);
        // Resetting running_ starts the next folder's counts at zero.
        running_ = 0;
        Draw("");
    }

    void Error(const std::string& path, const std::string& text)
    {
        // Only failed_ rises, not done_, so the closing 'N of M folders in step' leaves failed
        // folders out.
        ++failed_;
        Clear();
        if (output_ == Output::Json)
            std::printf("{\"event\":\"error\",\"path\":%s,\"error\":%s}\n",
                        JsonString(path).c_str(), JsonString(text).c_str());
        else
            std::fprintf(stderr, "tsrx: %s: %s\n", path.c_str(), text.c_str());
        // The failed folder's partial changes stay in changes_ but are dropped from the bar's
        // running count.
        running_ = 0;
        Draw("");
    }

    void Finish()
    {
        Clear();
        if (output_ == Output::Json)
            std::printf("{\"event\":\"done\",\"folders\":%zu,\"failed\":%zu,\"changes\":%u}\n",
                        done_, failed_, changes_);
        else if (output_ == Output::Lines)
            std::printf("%zu of %zu folders in step, %u change%s\n", done_, folders_, changes_,
                        changes_ == 1 ? "" : "s");
        std::fflush(stdout);
    }

    size_t Failed() const { return failed_; }

private:
    void Draw(const std::string& path)
    {
        if (!bar_) return;
        constexpr size_t kWidth = 24;
        // Changes can outrun the server count, so the shown message count is capped at the total.
        ULONG messages = std::min(messages_, doneMessages_ + running_);
        // The fill follows messages when a total is known, otherwise folders done, otherwise it is
        // full: 24 wide with 50 of 200 messages gives 24*50/200 = 6 '#' and 18 '-'.
        size_t filled = messages_  ? kWidth * messages / messages_
                        : folders_ ? kWidth * done_ / folders_
                                   : kWidth;
        // \r returns to the start of the line and \033[K erases the rest, so a shorter path leaves
        // no old characters behind.
        std::fprintf(stderr, "\r[%s%s] %zu/%zu folders  %u/%u messages  %s\033[K",
                     std::string(filled, '#').c_str(), std::string(kWidth - filled, '-').c_str(),
                     done_, folders_, messages, messages_, path.c_str());
        std::fflush(stderr);
    }
    void Clear()
    {
        if (!bar_) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }

    Output output_;
    bool bar_;
    size_t folders_, done_ = 0, failed_ = 0;
    ULONG messages_, doneMessages_ = 0, running_ = 0, changes_ = 0;
};

// The number of messages the server holds in mailbox.
HRESULT ServerCount(CImapXP& session, const std::string& mailbox, ULONG& count)
{
    // guard lives until return, so it spans both the command and the reading of its reply.
    CImapGuard guard(session);
    ULONG final = 0;
    ImapRows* rows = nullptr;
    HRESULT hr = session.SendCommand("STATUS %s (MESSAGES)", CImapXP::Quote(mailbox).c_str());
    if (TSRX_FAILED(hr) ||
        TSRX_FAILED(hr = session.ReadReply(&final, ImapMask(IMAP_STATUS), &rows)))
        return hr;
    // owner frees the rows on every path after the read, including a reply that is not OK.
    host::MapiPtr<ImapRows> owner(rows);
    if (final != IMAP_OK) return TSRX_FAIL(MAPI_E_EXTENDED_ERROR, session.ErrorText());
    count = 0;
    // The last PR_CONTENT_COUNT found wins; with none, count stays 0 and S_OK is still returned.
    for (ULONG r = 0; rows && r < rows->count; ++r)
        for (ULONG i = 0; i < rows->rows[r].count; ++i)
            if (rows->rows[r].props[i].ulPropTag == PR_CONTENT_COUNT)
                count = rows->rows[r].props[i].Value.ul;
    return S_OK;
}

ULONG CachedCount(CMsgStore& store, uint64_t folder)
{
    PropArray props;
    // A record that cannot be read, or that lacks a count, gives 0.
    if (!SUCCEEDED(store.ObjectProps(folder, props))) return 0;
    const SPropValue* count = props.Find(PR_CONTENT_COUNT);
    return count ? count->Value.ul : 0;
}

bool ServerFolder(const ListedFolder& folder)
{
    // The account's top mailbox holds no messages.
    return folder.mailbox.find('/') != std::string::npos;
}

int RunSync(const Args& args)
{
    if (WantsHelp(args)) {
        std::fputs(kSync.usage, stdout);
        return kExitOk;
    }
    std::vector<std::string> positional;
    Output output = Output::Lines;
    for (const std::string& a : args) {
        // -q is a short form of --quiet. Repeating an option is allowed; only mixing --quiet with
        // --json is refused.
        if (a == "--quiet" || a == "-q" || a == "--json") {
            Output wanted = a == "--json" ? Output::Json : Output::Quiet;
            if (output != Output::Lines && output != wanted)
                return UsageError(kSync, "--quiet and --json exclude each other");
            output = wanted;
        } else if (!a.empty() && a[0] == '-') {
            return UsageError(kSync, "unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty()) return UsageError(kSync, "give a profile");
    const std::string& profile = positional[0];

    std::unique_ptr<host::CMapiSession> session;
    host::ComPtr<IMsgStore> store;
    // A nonzero code from LogonProfile is returned unchanged.
    if (int code = LogonProfile(profile, session, store)) return code;
    std::vector<ListedFolder> all;
    HRESULT hr = ListFolders(store.Get(), all);
    if (TSRX_FAILED(hr)) return Failure(ErrorText());

    std::vector<ListedFolder> chosen;
    if (positional.size() == 1) {
        // With no folder named, every server folder is chosen in walk order and local ones are
        // left out.
        std::copy_if(all.begin(), all.end(), std::back_inserter(chosen), ServerFolder);
    } else {
        for (size_t i = 1; i < positional.size(); ++i) {
            // Named folders keep the order given, and a folder named twice is synchronised twice.
            // An unknown name ends the run before anything is synchronised.
            const ListedFolder* found = FindFolder(all, positional[i]);
            if (!found)
                return Failure("no folder " + positional[i] + "; 'tsrx folders " + profile +
                               "' lists the folders");
            chosen.push_back(*found);
        }
    }

    auto* own = static_cast<CMsgStore*>(store.Get());
    CImapXP* imap = own->Session();
    if (!imap) return Failure("the store has no server session");
    // With IMAP_CONNECT_OFFLINE_OK, an unreachable server gives 1 (S_FALSE) rather than a failure.
    // Both outcomes end the run before any folder is touched.
    hr = imap->Connect(own->SettingsSection(), IMAP_CONNECT_OFFLINE_OK);
    if (hr == 1 || TSRX_FAILED(hr)) {
        std::string why = hr == 1 ? "the server cannot be reached" : ErrorText();
        return Failure(why +
                       "; nothing was synchronised and the cache keeps what it had. "
                       "Check that the server runs and the profile's address ('tsrx "
                       "profile show " +
                       profile + "'), then run the sync again");
    }
    std::vector<ULONG> serverCounts(chosen.size(), 0);
    ULONG total = 0;
    // Only the bar and the JSON totals use the counts; asking costs a round
    // trip per folder, so a run that shows neither skips it.
    const bool wantsTotals = output == Output::Json || ShowsBar(output);
    // When wantsTotals is false the loop never runs, total stays 0, and the bar falls back to
    // counting folders.
    for (size_t i = 0; wantsTotals && i < chosen.size(); ++i) {
        // A count the server does not give only makes the bar less exact.
        if (ServerFolder(chosen[i]) &&
            SUCCEEDED(ServerCount(*imap, chosen[i].mailbox, serverCounts[i])))
            total += serverCounts[i];
    }

    CProgress progress(output, chosen.size(), total);
    for (size_t i = 0; i < chosen.size(); ++i) {
        const ListedFolder& folder = chosen[i];
        progress.Begin(folder);
        // The callback reports each batch's changes as they arrive; it holds folder by reference,
        // which stays valid for this iteration.
        hr = SyncFolderContents(*own, folder.id,
                                [&](ULONG changes) { progress.Batch(folder, changes); });
        if (TSRX_FAILED(hr)) {
            std::string text = ErrorText();
            // An empty error text is replaced by a general message.
            progress.Error(folder.path, (text.empty() ? "the synchronisation failed" : text) +
                                            "; the folder keeps what it had, run the sync again");
            continue;
        }
        bool local = !ServerFolder(folder);
        // S_FALSE from a server folder is reported as a lost server; from a local folder it counts
        // as done.
        if (hr == S_FALSE && !local) {
            progress.Error(folder.path, "the server went away; run the sync again when it is back");
            continue;
        }
        // The cached count is read after the sync, so it shows what the cache now holds.
        progress.FolderDone(folder, serverCounts[i], CachedCount(*own, folder.id), local);
    }
    progress.Finish();
    // Any failed folder makes the exit code kExitFailure.
    return progress.Failed() ? kExitFailure : kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
