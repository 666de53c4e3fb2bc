/*
 * Tests the registry emulation, which keeps keys and values in one text file: a header line,
 * bracketed key lines, quoted value names with typed data and a closing end line, as the damaged
 * samples show. The tests round-trip dword, text and binary values, look keys and names up without
 * regard to case, delete values and whole keys, refuse to read or write a damaged file, keep every
 * write when two processes write at once, and keep the current-user and local-machine roots in
 * separate files. Failures come back as HRESULTs wrapping Win32 codes.
 */
#include "platform/Registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/ErrorText.h"
#include "platform/Files.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::platform;

namespace {

const char* kKey = "Software\\Merrow Software\\Tessaro Pro Connector";

TEST(Registry, RoundTripsEveryValueKind)
{
    test::ScopedTempDir dir;
    // The cases cover the dword limits, text with quotes, backslash, newline, tab, a control byte
    // and non-ASCII letters, empty text, the empty name of the default value, and binary data with
    // and without bytes.
    const std::pair<const char*, RegValue> cases[] = {
        {"Logging", RegValue::Dword(0x10000020)},
        {"Zero", RegValue::Dword(0)},
        {"Max", RegValue::Dword(0xFFFFFFFF)},
        {"Name", RegValue::Text("Grüße \"quoted\" back\\slash\nnew line\ttab\x01")},
        {"Empty", RegValue::Text("")},
        {"", RegValue::Text("the default value")},
        {"Blob", RegValue::Binary({0x00, 0xFF, 0x10, 0x0A, 0x0D})},
        {"NoBytes", RegValue::Binary({})},
    };
    {
        // The writer goes out of scope before the reader opens, so the reader sees only what
        // reached the file.
        CRegistry writer(dir.File("registry"));
        for (const auto& [name, value] : cases)
            ASSERT_EQ(writer.SetValue(kKey, name, value), S_OK) << ErrorText();
    }
    CRegistry reader(dir.File("registry"));
    for (const auto& [name, value] : cases) {
        RegValue read;
        ASSERT_EQ(reader.GetValue(kKey, name, read), S_OK) << name;
        EXPECT_EQ(read, value) << name;
    }
    std::vector<std::pair<std::string, RegValue>> listed;
    ASSERT_EQ(reader.ListValues(kKey, listed), S_OK);
    // All eight names must be listed, including the empty one, and none twice.
    EXPECT_EQ(listed.size(), std::size(cases));
}

TEST(Registry, KeysAndNamesIgnoreCaseAndStraySeparators)
{
    test::ScopedTempDir dir;
    CRegistry registry(dir.File("registry"));
    ASSERT_EQ(registry.SetValue("Software\\A\\B", "Value", RegValue::Dword(7)), S_OK);
    RegValue read;
    // Leading, doubled and trailing backslashes are dropped, and both key and value names match
    // regardless of case.
    ASSERT_EQ(registry.GetValue("\\software\\\\a\\b\\", "VALUE", read), S_OK);
    EXPECT_EQ(read.dword, 7u);
}

TEST(Registry, MissingKeyOrValueIsFileNotFound)
{
    test::ScopedTempDir dir;
    CRegistry registry(dir.File("registry"));
    RegValue read;
    // A missing key and a missing value in a key that exists both give file-not-found, the error
    // text names the value, and deleting a missing value gives the same code.
    EXPECT_EQ(registry.GetValue(kKey, "Logging", read), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(registry.SetValue(kKey, "Other", RegValue::Dword(1)), S_OK);
    EXPECT_EQ(registry.GetValue(kKey, "Logging", read), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(ErrorText().find("Logging"), std::string::npos);
    EXPECT_EQ(registry.DeleteValue(kKey, "Logging"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(Registry, DeleteKeyRemovesSubkeysButNotSiblings)
{
    test::ScopedTempDir dir;
    CRegistry registry(dir.File("registry"));
    ASSERT_EQ(registry.SetValue("Software\\A", "x", RegValue::Dword(1)), S_OK);
    ASSERT_EQ(registry.SetValue("Software\\A\\Sub", "y", RegValue::Dword(2)), S_OK);
    ASSERT_EQ(registry.SetValue("Software\\AB", "z", RegValue::Dword(3)), S_OK);
    // Deleting Software\A removes its subkey Sub but not Software\AB, which starts with the same
    // letters; a key counts as a subkey only past a backslash.
    ASSERT_EQ(registry.DeleteKey("Software\\A"), S_OK);
    bool exists = true;
    ASSERT_EQ(registry.KeyExists("Software\\A\\Sub", exists), S_OK);
    EXPECT_FALSE(exists);
    ASSERT_EQ(registry.KeyExists("Software\\AB", exists), S_OK);
    EXPECT_TRUE(exists);
}

TEST(Registry, DamagedFileIsReportedAndLeftAlone)
{
    test::ScopedTempDir dir;
    const std::string path = dir.File("registry");
    // Each sample is broken in one way, named beside it.
    const std::string damaged[] = {
        "tsrx registry 1\n[Software\\A]\n\"x\"=dword:1\n",        // end line lost
        "tsrx registry 1\n[Software\\A]\n\"x\"=dword:zz\nend\n",  // bad number
        "tsrx registry 1\n\"x\"=dword:1\nend\n",                  // value outside a key
        "garbage\n",                                              // unknown header
        "tsrx registry 1\n[Software\\A]\n\"x\"=hex:0\nend\n",     // odd hex digits
        "tsrx registry 1\n[Software\\A]\n\"x=\"y\"\nend\n",       // broken quoting
        "tsrx registry 1\n[Software\\A]\nend\n\"x\"=dword:1\n",   // text after end
    };
    for (const std::string& text : damaged) {
        ASSERT_EQ(WriteFileAtomic(path, text), S_OK);
        CRegistry registry(path);
        RegValue read;
        // Reading and writing a damaged file both fail with ERROR_BADDB and an error text saying
        // damaged, and the file stays byte for byte as it was.
        EXPECT_EQ(registry.GetValue("Software\\A", "x", read), HRESULT_FROM_WIN32(ERROR_BADDB))
            << text;
        EXPECT_NE(ErrorText().find("damaged"), std::string::npos);
        EXPECT_EQ(registry.SetValue("Software\\A", "new", RegValue::Dword(1)),
                  HRESULT_FROM_WIN32(ERROR_BADDB));
        std::string after;
        ASSERT_EQ(ReadWholeFile(path, after), S_OK);
        EXPECT_EQ(after, text) << "a damaged file must not be overwritten";
    }
}

TEST(Registry, TwoProcessesWritingAtOnceLoseNothing)
{
    test::ScopedTempDir dir;
    const std::string path = dir.File("registry");
    constexpr int kWrites = 60;
    // Both processes run the loop below on the same file, each writing 60 names of its own.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const char* who = child == 0 ? "child" : "parent";
    CRegistry registry(path);
    bool ok = true;
    for (int i = 0; i < kWrites; ++i)
        ok &= registry.SetValue(kKey, std::string(who) + std::to_string(i),
                                RegValue::Dword(static_cast<uint32_t>(i))) == S_OK;
    // _exit skips the child's destructors and exit handlers, so the child ends without running the
    // test's cleanup, passing success only through its exit status.
    if (child == 0) ::_exit(ok ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(ok);
    std::vector<std::pair<std::string, RegValue>> values;
    ASSERT_EQ(CRegistry(path).ListValues(kKey, values), S_OK);
    // 120 values means no write from either process was lost to the other's.
    EXPECT_EQ(values.size(), 2u * kWrites);
}

TEST(Registry, RootsLiveInTheirOwnFolders)
{
    test::IsolatedHome home;
    CRegistry user(RegRoot::CurrentUser), machine(RegRoot::LocalMachine);
    // Under the isolated home the user root keeps its file under config/tsrxp and the machine root
    // under etc/tsrxp, so a value set for the user is not found under the machine root.
    EXPECT_EQ(user.FilePath(), home.Path() + "/config/tsrxp/registry");
    EXPECT_EQ(machine.FilePath(), home.Path() + "/etc/tsrxp/registry");
    ASSERT_EQ(user.SetValue(kKey, "Logging", RegValue::Dword(2)), S_OK);
    RegValue read;
    EXPECT_EQ(machine.GetValue(kKey, "Logging", read), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(Registry, ParsesRootPrefixes)
{
    const struct {
        const char* path;
        bool ok;
        RegRoot root;
        const char* key;
    } cases[] = {
        {"HKCU\\Software\\X", true, RegRoot::CurrentUser, "Software\\X"},
        {"hkey_current_user\\Software\\X\\", true, RegRoot::CurrentUser, "Software\\X"},
        {"HKLM\\Software", true, RegRoot::LocalMachine, "Software"},
        {"HKEY_LOCAL_MACHINE", true, RegRoot::LocalMachine, ""},
        {"HKCR\\x", false, RegRoot::CurrentUser, ""},
        {"Software\\X", false, RegRoot::CurrentUser, ""},
    };
    for (const auto& c : cases) {
        RegRoot root{};
        std::string key;
        ASSERT_EQ(ParseRegistryPath(c.path, root, key), c.ok) << c.path;
        if (!c.ok) continue;
        EXPECT_EQ(root, c.root) << c.path;
        EXPECT_EQ(key, c.key) << c.path;
    }
}

}  // namespace
