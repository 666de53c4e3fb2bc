#pragma once
// A test whose log settings come from the registry stand-in of its own
// isolated home, with the log read back as text.
#include <gtest/gtest.h>

#include <string>

#include "mapi/Log.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "support/TestDirs.h"

namespace tsrx::test {

class LogFileTest : public ::testing::Test {
protected:
    void LogWithMask(uint32_t mask)
    {
        platform::CRegistry registry(platform::RegRoot::CurrentUser);
        ASSERT_EQ(
            registry.SetValue(kConnectorRegistryKey, "Logging", platform::RegValue::Dword(mask)),
            S_OK);
        ReloadLogSettings();
    }
    void TearDown() override
    {
        LogWithMask(0);
        CloseLog();
    }
    std::string Contents()
    {
        std::string text;
        if (platform::FileExists(LogFilePath())) {
            EXPECT_EQ(platform::ReadWholeFile(LogFilePath(), text), S_OK);
        }
        return text;
    }
    IsolatedHome home;
};

}  // namespace tsrx::test
