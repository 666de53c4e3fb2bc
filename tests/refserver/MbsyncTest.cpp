// A real IMAP client that nobody here wrote, mbsync, synchronises the sample
// account with a Maildir and back.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ServerFixture.h"
#include "refserver/lib/Seed.h"
#include "support/RunProgram.h"

using namespace tsrx;
using namespace tsrx::test;
namespace fs = std::filesystem;

namespace {

// Fills the store from the sample seed file. Run drives mbsync against the fixture's server
// through a shell and records the exit status in status_ for the caller to assert.
class MbsyncTest : public ServerTest {
protected:
    void Populate() override
    {
        ASSERT_EQ(refserver::LoadSeed(store_,
                                      std::string(TSRX_SOURCE_DIR) + "/refserver/sample/seed.ini"),
                  S_OK);
    }

    std::string Run(const std::string& config)
    {
        // HOME points at the test directory and timeout ends a hung mbsync after 60 seconds.
        // stderr is merged into the captured text so failed assertions show mbsync's own messages,
        // and -a runs every channel in the config.
        std::string command = "HOME=" + ShellQuote(dir_.Path()) + " timeout 60 mbsync -c " +
                              ShellQuote(config) + " -a 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[4096];
        size_t n;
        // Reads the child's combined output in 4096-byte chunks until end of stream, so the whole
        // transcript is kept however long it is.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        // pclose yields the shell's wait status, so 0 means the command exited with 0; timeout's
        // own non-zero exit also makes this non-zero.
        status_ = ::pclose(pipe);
        return output;
    }
    int status_ = 0;
};

// Message files of a Maildir folder are the entries of its cur and new subfolders. A missing
// subfolder is skipped, so a folder that was never created gives an empty list instead of an
// iterator error.
std::vector<fs::path> MessagesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    for (const char* sub : {"cur", "new"})
        if (fs::exists(folder / sub))
            for (const auto& entry : fs::directory_iterator(folder / sub))
                files.push_back(entry.path());
    return files;
}

TEST_F(MbsyncTest, CopiesFoldersToAMaildirAndBackWithFlags)
{
    if (std::system("command -v mbsync >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mbsync (Debian's isync) is not installed; scripts/bootstrap installs it";
    const fs::path maildir = fs::path(dir_.Path()) / "Mail";
    fs::create_directories(maildir);
    const std::string config = dir_.File("mbsyncrc");
    // One channel pairs the server store with the local Maildir: Patterns * takes every folder,
    // Create Both lets a folder missing on either side be created, and SyncState * keeps the sync
    // state inside the Maildir so the second run sees only what changed.
    std::ofstream(config)
        << "IMAPAccount demo\nHost 127.0.0.1\nPort " << port_
        << "\nUser alice\nPass tsrx-demo-password\nSSLType None\nAuthMechs LOGIN\n\n"
        << "IMAPStore remote\nAccount demo\n\n"
        << "MaildirStore local\nPath " << maildir.string() << "/\nInbox "
        << (maildir / "INBOX").string() << "\nSubFolders Verbatim\n\n"
        << "Channel sync\nFar :remote:\nNear :local:\nPatterns *\nCreate Both\nSyncState *\n";
    std::string output = Run(config);
    ASSERT_EQ(status_, 0) << output;

    std::vector<fs::path> inbox = MessagesIn(maildir / "INBOX");
    // The seed's INBOX holds seven messages, Calendar two and Projects/Launch one, the last
    // reached through a nested Maildir path.
    EXPECT_EQ(inbox.size(), 7u) << output;
    EXPECT_EQ(MessagesIn(maildir / "Calendar").size(), 2u);
    EXPECT_EQ(MessagesIn(maildir / "Projects" / "Launch").size(), 1u);
    size_t seen = 0;
    // A message counts as seen when an S follows the ":2," info marker in its file name: "m:2,FS"
    // counts, while "m" and "m:2,F" do not.
    for (const fs::path& file : inbox)
        if (file.filename().string().find(":2,") != std::string::npos &&
            file.filename().string().find('S', file.filename().string().find(":2,")) !=
                std::string::npos)
            ++seen;
    EXPECT_EQ(seen, 2u) << "two inbox messages are seeded as seen";

    // Back: a new local message and a flag set locally reach the server.
    std::ofstream(maildir / "INBOX" / "new" / "1700000000.local.host")
        << "Subject: from the maildir\r\n\r\nhello\r\n";
    fs::path unseen;
    // One that is neither seen nor flagged yet, so that the flag is new.
    for (const fs::path& file : inbox) {
        std::string flags = file.filename().string();
        size_t info = flags.find(":2,");
        // The flags are the text after the three characters of ":2,": for "m:2,RS" this gives
        // "RS", and a name without the marker gives an empty string.
        flags = info == std::string::npos ? std::string() : flags.substr(info + 3);
        if (flags.find('S') == std::string::npos && flags.find('F') == std::string::npos)
            unseen = file;
    }
    ASSERT_FALSE(unseen.empty());
    std::string name = unseen.filename().string();
    // A file still without info gets ":2," first, so "m" becomes "m:2,F". It is moved into cur,
    // where Maildir keeps files that carry flags.
    if (name.find(":2,") == std::string::npos) name += ":2,";
    fs::rename(unseen, maildir / "INBOX" / "cur" / (name + "F"));
    output = Run(config);
    ASSERT_EQ(status_, 0) << output;

    std::optional<refserver::Account> alice = store_.FindAccount("alice");
    std::optional<refserver::Mailbox> serverInbox = store_.FindMailbox(alice->id, "INBOX");
    std::vector<refserver::MessageInfo> messages = store_.Messages(serverInbox->id);
    // The seven seeded messages plus the one written into the local new folder.
    EXPECT_EQ(messages.size(), 8u) << output;
    size_t flagged = 0;
    for (const refserver::MessageInfo& m : messages)
        if (m.flags.find("\\Flagged") != std::string::npos) ++flagged;
    EXPECT_EQ(flagged, 2u) << "one seeded flag and one set in the maildir";
}

}  // namespace
