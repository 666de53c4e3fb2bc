#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/entry/ClassObjects.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/cache/StreamDatabase.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "support/LogFile.h"

using namespace tsrx;
using namespace tsrx::platform;

namespace {

class FailureLogTest : public test::LogFileTest {};

// A failure in each layer above core leaves a line with its source file,
// line and code as soon as the mask is non-zero, and nothing without.
TEST_F(FailureLogTest, FailuresOfEveryLayerAreLogged)
{
    struct Case {
        const char* layer;
        std::function<HRESULT()> fail;
        const char* line;  // a pattern of the line it must leave
    };
    const Case cases[] = {
        {"host",
         [] {
             host::ComPtr<IMessage> message;
             EXPECT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
             LPSPropValue value = nullptr;
             return HrGetOneProp(message.Get(), PR_SUBJECT, &value);
         },
         R"(PropUtil\.cpp\(\d+\) : check failed 0x8004010f: property not found)"},
        {"entry",
         [] {
             void* object = nullptr;
             return DllGetClassObject(GUID{1, 2, 3, {4}}, IID_IClassFactory, &object);
         },
         R"(ClassObjects\.cpp\(\d+\) : check failed 0x80040111: the module serves no such class)"},
        {"cache",
         [] {
             CSharedStreamDatabase database;
             StreamRef root = 0;
             return database.GetRootBlock(&root);
         },
         R"(StreamDatabase\.cpp\(\d+\) : check failed 0x80070006)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer);
        LogWithMask(0);
        EXPECT_TRUE(FAILED(c.fail()));
        EXPECT_EQ(Contents(), "") << "nothing is logged with the mask zero";
        LogWithMask(LOG_EXTENSION);
        EXPECT_TRUE(FAILED(c.fail()));
        EXPECT_TRUE(std::regex_search(Contents(), std::regex(c.line))) << Contents();
        CloseLog();
        std::filesystem::remove(LogFilePath());
    }
}

// Every layer above core tests results and makes failures through the
// logging forms; the plain forms would fail silently.
TEST(FailureLogSource, LayersAboveCoreUseTheLoggingForms)
{
    namespace fs = std::filesystem;
    const fs::path root(TSRX_SOURCE_DIR);
    const std::regex plain(R"((^|[^\w.>:])(FAILED|Fail)\(|return (MAPI_E_|CLASS_E_|E_)[A-Z_]+;)");
    std::vector<fs::path> files;
    for (const char* folder :
         {"mapi/boundary", "mapi/host", "mapi/mmconv", "mapi/entry", "tools/tsrx"})
        for (const auto& entry : fs::directory_iterator(root / folder))
            files.push_back(entry.path());
    for (const auto& entry : fs::recursive_directory_iterator(root / "mapi/tsrxp32"))
        files.push_back(entry.path());
    // The module's headers define the forms; its sources use them.
    for (const auto& entry : fs::directory_iterator(root / "mapi"))
        if (entry.path().extension() == ".cpp") files.push_back(entry.path());
    size_t checked = 0;
    for (const fs::path& path : files) {
        const std::string ext = path.extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        if (path.filename() == "MapiCodes.h") continue;  // the codes themselves
        std::ifstream in(path);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number)
            if (std::regex_search(line, plain))
                ADD_FAILURE() << path.lexically_relative(root).string() << ":" << number << ": "
                              << line;
        ++checked;
    }
    EXPECT_GT(checked, 40u);
}

}  // namespace
