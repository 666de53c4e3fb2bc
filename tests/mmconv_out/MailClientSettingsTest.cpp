#include "mapi/mmconv/MailClientSettings.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "OutMessage.h"
#include "support/TestDirs.h"

namespace tsrx::mmconv {
namespace {

TEST(MailClientSettings, ReadFromTheClientsVersionKeys)
{
    test::ScopedTempDir dir;
    platform::CRegistry registry(dir.File("hkcu.reg"));
    MapiToMimeOptions untouched;
    ReadMailClientSettings(registry, 16u << 16, untouched);
    EXPECT_EQ(untouched.plainWrapLen, 0u);
    EXPECT_EQ(untouched.rtfFormatOption, -1);

    ASSERT_EQ(registry.SetValue("Software\\Microsoft\\Office\\16.0\\Common\\MailSettings",
                                "PlainWrapLen", platform::RegValue::Dword(132)),
              S_OK);
    ASSERT_EQ(registry.SetValue("Software\\Microsoft\\Office\\16.0\\Outlook\\Options\\Mail",
                                "Message RTF Format", platform::RegValue::Dword(0)),
              S_OK);
    MapiToMimeOptions options;
    ReadMailClientSettings(registry, 16u << 16, options);
    EXPECT_EQ(options.plainWrapLen, 132u);
    EXPECT_EQ(options.rtfFormatOption, 0);

    // Another version's keys are not this client's.
    MapiToMimeOptions older;
    ReadMailClientSettings(registry, 15u << 16, older);
    EXPECT_EQ(older.plainWrapLen, 0u);
    EXPECT_EQ(older.rtfFormatOption, -1);
}

}  // namespace
}  // namespace tsrx::mmconv

namespace tsrx::mmconv {
namespace {

TEST(ProfileSettings, TheSwitchesAndServerNameComeFromTheSection)
{
    test::OutMessage section;  // any property object stands for the section
    MapiToMimeOptions untouched;
    untouched.serverName = "kept";
    ReadProfileSettings(section.Get(), 0, untouched);
    EXPECT_FALSE(untouched.noSenderField);
    EXPECT_FALSE(untouched.rtfAsHtml);
    EXPECT_EQ(untouched.serverName, "kept");

    section.Bool(0x66B5000B, true).Bool(0x66A9000B, true).Text(0x6608001E, "mx.example.org");
    MapiToMimeOptions options;
    ReadProfileSettings(section.Get(), 0, options);
    EXPECT_TRUE(options.noSenderField);
    EXPECT_TRUE(options.rtfAsHtml);
    EXPECT_EQ(options.serverName, "mx.example.org");
}

TEST(ProfileSettings, TheZoneBiasIsTheMachinesAtTheTime)
{
    // 2026-01-15 and 2026-07-15, 12:00 UTC, as FILETIMEs.
    constexpr uint64_t kWinter = (1768478400ULL + 11644473600ULL) * 10000000ULL;
    constexpr uint64_t kSummer = (1784116800ULL + 11644473600ULL) * 10000000ULL;
    const struct {
        const char* zone;
        int winter, summer;
    } cases[] = {{"UTC", 0, 0},
                 {"Europe/Berlin", -60, -120},
                 {"America/New_York", 300, 240},
                 {"Asia/Kolkata", -330, -330}};
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "the time-zone database (tzdata) is not installed";
    for (const auto& c : cases) {
        test::ScopedEnv zone("TZ", c.zone);
        ::tzset();
        EXPECT_EQ(LocalZoneBias(kWinter), c.winter) << c.zone;
        EXPECT_EQ(LocalZoneBias(kSummer), c.summer) << c.zone;
        MapiToMimeOptions options;
        ReadProfileSettings(nullptr, kSummer, options);
        EXPECT_EQ(options.zoneBiasMinutes, c.summer) << c.zone;
    }
    ::tzset();
}

}  // namespace
}  // namespace tsrx::mmconv
