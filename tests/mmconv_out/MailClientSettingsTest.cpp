#include "mapi/mmconv/MailClientSettings.h"

#include <gtest/gtest.h>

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
