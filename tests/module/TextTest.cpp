/*
 * Tests the localised text layer: a built-in table of string ids, per-language overrides read from
 * a user ini file, printf-style formatting that checks a localised text takes the same arguments
 * as its built-in text, and the message box, version and module-start helpers built on it. Each
 * test runs in an isolated home with LANG set to en_US. The fixture reloads the localisation
 * before and after every test, so an ini written by one test never applies to the next.
 */
#include "mapi/Text.h"

#include <gtest/gtest.h>

#include "mapi/Log.h"
#include "mapi/Version.h"
#include "mapi/entry/ModuleEntry.h"
#include "mapi/mmconv/MMConv.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "support/RecordingInterface.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::platform;

namespace {

class TextTest : public ::testing::Test {
protected:
    // Texts from an ini only take effect after a reload, as WriteIni shows, so reloading on both
    // ends keeps one test's overrides from carrying into another.
    void SetUp() override { ReloadLocalization(); }
    void TearDown() override { ReloadLocalization(); }

    // Writes the ini into the user config folder and reloads so the new texts apply at once; an
    // ASSERT failing here only returns from this helper, not from the calling test.
    void WriteIni(const std::string& text)
    {
        ASSERT_EQ(EnsureDirectory(UserConfigFolder()), S_OK);
        ASSERT_EQ(WriteFileAtomic(JoinPath(UserConfigFolder(), "tsrxp32.ini"), text), S_OK);
        ReloadLocalization();
    }

    // The isolated home puts the user config folder in a temporary place, so the ini written here
    // never touches a real one.
    test::IsolatedHome home;
    // With no LanguageId in the ini, the language follows LANG: en_US gives 0x0409, as
    // NoFileFallsBackToTheTable expects.
    test::ScopedEnv lang{"LANG", "en_US.UTF-8"};
};

TEST_F(TextTest, BuiltinTableIsSortedAndUnique)
{
    size_t count = 0;
    const StringEntry* table = BuiltinStrings(count);
    ASSERT_GT(count, 50u);
    // Strictly increasing ids mean the table is both sorted and free of duplicates; the id of the
    // entry that breaks this is printed.
    for (size_t i = 1; i < count; ++i)
        EXPECT_LT(table[i - 1].id, table[i].id) << table[i].id;
}

TEST_F(TextTest, BuiltinTextsAndMissingIds)
{
    EXPECT_EQ(LoadText(7), "Tessaro Pro Connector");
    EXPECT_EQ(LoadText(10000), "Insufficient memory");
    EXPECT_EQ(LoadText(10046), "Server Alert:\n%s");
    // Ids with no entry, here 6 and 99999, give an empty string rather than an error.
    EXPECT_EQ(LoadText(6), "");
    EXPECT_EQ(LoadText(99999), "");
    EXPECT_EQ(FormatText(10018, "mail.example", 0x80072af9u),
              "Host not found: mail.example [0x80072af9]");
}

TEST_F(TextTest, LocalisationFileOverridesForItsLanguage)
{
    // The ini keeps \n and \t as two-character escapes that the loader decodes; the comment line
    // and the key that is not a number are skipped without spoiling the rest, and the 0409 section
    // does not apply because LanguageId chose 0407.
    WriteIni("[Language]\nLanguageId=0407\n\n"
             "[Strings_0407]\n7=Tessaro Pro Verbinder\n10046=Server-Warnung:\\n%s\\t!\n"
             "; comment\nnot a number=ignored\n"
             "[Strings_0409]\n10000=English override\n");
    EXPECT_EQ(LocalizationLanguageId(), 0x0407u);
    EXPECT_EQ(LoadText(7), "Tessaro Pro Verbinder");
    EXPECT_EQ(LoadText(10046), "Server-Warnung:\n%s\t!");
    EXPECT_EQ(LoadText(10000), "Insufficient memory")
        << "another language's section must not apply";
}

// A localised text is used as a printf format only when it reads the same
// arguments as the built-in one; otherwise the built-in text stands.
TEST_F(TextTest, LocalisedTextWithOtherConversionsFallsBack)
{
    // used is true when the localised text is expected to replace the built-in one, false when the
    // built-in text must stand.
    struct Case {
        uint32_t id;
        const char* localised;
        bool used;
    };
    // Flags, widths, upper case and a literal %% still read a string then an unsigned int, so they
    // pass; a missing or extra conversion, %d, the l modifier, a * width, %n or a lone trailing %
    // each change what is read, so they fall back. For id 7 a text with no conversions passes but
    // one adding %s does not, and 12345 must not come back as its localised %s.
    const Case cases[] = {
        {10018, "Rechner nicht gefunden: %s [%#x]", true},
        {10018, "Rechner %-20s nicht gefunden (%08X)", true},
        {10018, "100%% falsch: %s [%x]", true},
        {10018, "Rechner nicht gefunden: %s", false},
        {10018, "Rechner nicht gefunden: %s %s [%#x]", false},
        {10018, "Rechner nicht gefunden: %d [%#x]", false},
        {10018, "Rechner nicht gefunden: %s [%#lx]", false},
        {10018, "Rechner nicht gefunden: %*s [%#x]", false},
        {10018, "Rechner nicht gefunden: %s [%#x] %n", false},
        {10018, "Rechner nicht gefunden: %s [%#x] 100%", false},
        {7, "Tessaro %s Verbinder", false},
        {7, "Tessaro Pro Verbinder", true},
        {12345, "%s", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.localised);
        // Each case rewrites the ini and reloads, so only the current case's text is loaded.
        WriteIni(std::string("[Language]\nLanguageId=0407\n[Strings_0407]\n") +
                 std::to_string(c.id) + "=" + c.localised + "\n");
        if (c.used)
            EXPECT_EQ(LoadText(c.id), c.localised);
        else
            EXPECT_NE(LoadText(c.id), c.localised);
    }
    // Three %s against one host name and one code would read more arguments than are passed, so
    // the expected result is the built-in English text.
    WriteIni("[Language]\nLanguageId=0407\n[Strings_0407]\n10018=Weg: %s %s %s [%#x]\n");
    EXPECT_EQ(FormatText(10018, "mail.example", 0x80072af9u),
              "Host not found: mail.example [0x80072af9]");
}

TEST_F(TextTest, MissingLanguageIdUsesTheUserLanguage)
{
    // No [Language] section: the id comes from LANG, de_DE giving 0x0407, and a LanguageId of 0
    // below is treated the same way.
    test::ScopedEnv german("LANG", "de_DE.UTF-8");
    WriteIni("[Strings_0407]\n10048=Sie muessen online sein.\n");
    EXPECT_EQ(LocalizationLanguageId(), 0x0407u);
    EXPECT_EQ(LoadText(10048), "Sie muessen online sein.");
    WriteIni("[Language]\nLanguageId=0\n[Strings_0407]\n10048=Sie muessen online sein.\n");
    EXPECT_EQ(LoadText(10048), "Sie muessen online sein.");
}

TEST_F(TextTest, NoFileFallsBackToTheTable)
{
    // No ini at all: the language follows the fixture's en_US LANG and every text comes from the
    // built-in table.
    EXPECT_EQ(LocalizationLanguageId(), 0x0409u);
    EXPECT_EQ(LoadText(10048), "You must be online to perform this operation.");
}

TEST_F(TextTest, FixedBufferIsCutAndTerminated)
{
    char buffer[8];
    // The buffer holds 8 bytes, so at most 7 characters and the terminator: "Tessaro" is what
    // fits, and the return is the count copied; an unknown id writes an empty string and returns
    // 0.
    EXPECT_EQ(LoadText(7, buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "Tessaro");
    EXPECT_EQ(LoadText(99999, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST_F(TextTest, IniEscapes)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a\\nb", "a\nb"},    {"tab\\t", "tab\t"}, {"back\\\\slash", "back\\slash"},
        {"\\x41\\x4a", "AJ"}, {"\\q", "\\q"},      {"end\\", "end\\"},
        {"\\xZZ", "\\xZZ"},
    };
    for (const auto& [raw, expected] : cases)
        EXPECT_EQ(UnescapeIniValue(raw), expected) << raw;
}

TEST_F(TextTest, MessageBoxUsesTheProductNameAsCaption)
{
    test::RecordingInterface ui;
    // The queued IDYES is what the box returns; every box shown is recorded with its caption, text
    // and style.
    ui.answers.push_back(IDYES);
    EXPECT_EQ(MessageBoxText(MB_YESNOCANCEL, 10050, "Inbox"), IDYES);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].caption, "Tessaro Pro Connector");
    // rfind at position 0 tests that the text starts with the formatted line; more may follow it.
    EXPECT_EQ(ui.shown[0].text.rfind(
                  "The UIDVALIDITY attribute of the 'Inbox' mailbox has changed.\n", 0),
              0u);
    EXPECT_EQ(ui.shown[0].style, MB_YESNOCANCEL);
    // MessageBoxFormat takes its format directly instead of from a table id, and its box is the
    // second one recorded.
    MessageBoxFormat(MB_OK, "%s failed", "Sync");
    EXPECT_EQ(ui.shown.at(1).text, "Sync failed");
}

TEST_F(TextTest, ConnectorVersionString)
{
    const std::string& version = ConnectorVersionString();
    std::string module = ModuleVersionText(false);
    // The expected string is the module version text twice, joined by a slash, then " SYNC " with
    // its trailing space.
    EXPECT_EQ(version, module + "/" + module + " SYNC ");
}

TEST_F(TextTest, ClientVersionComesFromTheSetting)
{
    // The major number goes in the high 16 bits and the minor in the low, so "16.1" gives
    // 0x00100001 and "15.0" gives 0x000F0000; unset, "junk" and "0.5" all give 0x00100000.
    const std::pair<const char*, uint32_t> cases[] = {
        {nullptr, 0x00100000}, {"15.0", 0x000F0000}, {"16.1", 0x00100001},
        {"junk", 0x00100000},  {"0.5", 0x00100000},
    };
    for (const auto& [setting, expected] : cases) {
        CRegistry registry(RegRoot::CurrentUser);
        if (setting) {
            ASSERT_EQ(
                registry.SetValue(kConnectorRegistryKey, "ClientVersion", RegValue::Text(setting)),
                S_OK);
        }
        // Called before each read so the setting just written is read again rather than an earlier
        // result.
        ResetClientVersion();
        EXPECT_EQ(GetClientVersion(), expected) << (setting ? setting : "(unset)");
    }
}

TEST_F(TextTest, ModuleStartAndStopNest)
{
    {
        // Guards nest: the inner guard ending leaves the converter initialised, and it is shut
        // down only once the outer guard ends.
        CModuleGuard module;
        ASSERT_EQ(module.Result(), S_OK);
        EXPECT_TRUE(mmconv::MMConvIsInitialized());
        {
            CModuleGuard inner;
            EXPECT_TRUE(mmconv::MMConvIsInitialized());
        }
        EXPECT_TRUE(mmconv::MMConvIsInitialized());
    }
    EXPECT_FALSE(mmconv::MMConvIsInitialized());
}

}  // namespace
