// tsrx cache: examines and mends an account's cache file.
#include <cstdio>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/tsrxp32/cache/StreamDatabase.h"
#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "mapi/tsrxp32/store/StoreCache.h"
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

namespace {

// Registers the "cache" subcommand, whose entry point RunCache parses the arguments and dispatches
// to Info or Check. Both open an existing file through Open, then run CheckStreamDatabase with
// WalkStoreStreams, which fills a StreamCheckReport that the caller only reads. Info prints the
// header and counts from that report. Check prints the leaked and cross-linked block lists and any
// damage. With --repair, Check rebuilds the free list from the first report and then checks again,
// so the printed figures describe the repaired file.
int RunCache(const Args& args);

const Command kCache{"cache", "check and describe a cache file",
                     "Usage: tsrx cache info FILE\n"
                     "       tsrx cache check [--repair] FILE\n\n"
                     "info prints the file header, the number of blocks and the length of the\n"
                     "free list.\n\n"
                     "check walks the free list and every stream reachable from the root: a\n"
                     "store's records, or reference lists. It reports blocks that belong to\n"
                     "nothing (leaked) and blocks that belong to two chains (cross-linked).\n"
                     "It exits with 1 when the file is damaged. --repair rebuilds the free\n"
                     "list from every block that no live stream uses, then checks again.\n",
                     RunCache};
const CommandRegistrar kRegistrar(kCache);

// Caps how many block numbers PrintBlocks lists; the count printed before the list is always the
// full size.
constexpr size_t kListedBlocks = 20;

int Open(CSharedStreamDatabase& db, const std::string& path)
{
    HRESULT hr = db.Init(path, CStreamDatabase::kOpenExisting);
    // An empty ErrorText falls back to a message naming the path, so the user still learns which
    // file could not be opened.
    if (TSRX_FAILED(hr)) return Failure(ErrorText().empty() ? "cannot open " + path : ErrorText());
    // Callers treat any nonzero result as an exit code to return at once, so success must be
    // kExitOk.
    return kExitOk;
}

void PrintBlocks(const char* what, const std::vector<uint32_t>& blocks)
{
    std::printf("%s: %zu", what, blocks.size());
    // With 25 blocks the line reads "leaked blocks: 25 (b0, ..., b19, ...)"; with none it reads
    // "leaked blocks: 0" with no parentheses.
    for (size_t i = 0; i < blocks.size() && i < kListedBlocks; ++i)
        std::printf("%s%u", i ? ", " : " (", blocks[i]);
    if (!blocks.empty()) std::printf("%s)", blocks.size() > kListedBlocks ? ", ..." : "");
    std::printf("\n");
}

int Info(const std::string& path)
{
    CSharedStreamDatabase db;
    if (int code = Open(db, path)) return code;
    StreamCheckReport report;
    // Info needs the full walk because the block count and free-list length come from the report,
    // not from the header alone.
    HRESULT hr = CheckStreamDatabase(db, WalkStoreStreams, report);
    if (TSRX_FAILED(hr)) return Failure(ErrorText());
    const FileHeader& h = report.header;
    std::printf("magic: 0x%08X\nversion: 0x%08X\nblock size: %u\n", h.magic, h.version,
                h.blockSize);
    std::printf("free list: head %u, tail %u\n", h.freeHead, h.freeTail);
    std::printf("root: 0x%016llX\n", static_cast<unsigned long long>(h.root));
    std::printf("blocks: %u\nfree-list length: %u%s\n", report.blocks, report.freeBlocks,
                report.freeListDamaged ? " (damaged)" : "");
    return kExitOk;
}

int Check(const std::string& path, bool repair)
{
    CSharedStreamDatabase db;
    if (int code = Open(db, path)) return code;
    StreamCheckReport report;
    HRESULT hr = CheckStreamDatabase(db, WalkStoreStreams, report);
    if (TSRX_FAILED(hr)) return Failure(ErrorText());
    // The repair works from the first report, and the same report object is then refilled by the
    // second check, so the summary below reflects the file after repair.
    if (repair) {
        if (TSRX_FAILED(hr = RepairFreeList(db, report))) return Failure(ErrorText());
        std::printf("free list rebuilt\n");
        if (TSRX_FAILED(hr = CheckStreamDatabase(db, WalkStoreStreams, report)))
            return Failure(ErrorText());
    }
    std::printf("blocks: %u, free: %u, live streams: %u using %u blocks\n", report.blocks,
                report.freeBlocks, report.liveStreams, report.liveBlocks);
    PrintBlocks("leaked blocks", report.leaked);
    PrintBlocks("cross-linked blocks", report.crossLinked);
    if (report.staleTail) std::printf("note: the free list's recorded tail is stale (harmless)\n");
    for (const std::string& problem : report.problems)
        std::fprintf(stderr, "damage: %s\n", problem.c_str());
    std::printf("%s\n", report.Damaged() ? "damaged" : "ok");
    // Problems go to standard error while the verdict goes to standard output; the exit status
    // follows Damaged() alone.
    return report.Damaged() ? kExitFailure : kExitOk;
}

int RunCache(const Args& args)
{
    if (args.empty()) return UsageError(kCache, "missing subcommand");
    if (args[0] == "info") {
        if (args.size() != 2) return UsageError(kCache, "info takes one FILE");
        return Info(args[1]);
    }
    if (args[0] == "check") {
        bool repair = false;
        std::string path;
        // --repair may appear anywhere and more than once. Only one path is taken and it must not
        // start with "--", so a second file or an unknown option is a usage error.
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--repair")
                repair = true;
            else if (path.empty() && args[i].rfind("--", 0) != 0)
                path = args[i];
            else
                return UsageError(kCache, "unexpected argument '" + args[i] + "'");
        }
        if (path.empty()) return UsageError(kCache, "check needs a FILE");
        return Check(path, repair);
    }
    return UsageError(kCache, "unknown subcommand '" + args[0] + "'");
}

}  // namespace

}  // namespace tsrx::tool
