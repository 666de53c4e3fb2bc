#pragma once
// A tsrx-refserver with the sample account and a profile "demo" for alice
// on it, for tests that run the tsrx program as a user would.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/ServerProcess.h"
#include "support/TestDirs.h"

namespace tsrx::test {

inline const std::string kTool = "tools/tsrx/tsrx";

class DemoProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<ServerProcess>(home_.Path(), ServerArguments());
        ASSERT_NE(server_->plain, 0);
        ProgramResult created =
            RunProgram(kTool,
                       {"profile", "create", "demo", "--server", "127.0.0.1", "--port",
                        std::to_string(server_->plain), "--account", "alice", "--password-stdin"},
                       "tsrx-demo-password");
        ASSERT_EQ(created.exitCode, 0) << created.output;
    }

    // More arguments for the server (--sync-batch ...).
    virtual std::vector<std::string> ServerArguments() const { return {}; }

    IsolatedHome home_;
    std::unique_ptr<ServerProcess> server_;
};

}  // namespace tsrx::test
