// Inputs the fuzz targets of the vCard and group readers once tripped on:
// a second trip through the converter writes what the first one wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mapi/host/ComBase.h"
#include "mapi/host/Message.h"
#include "mapi/mmconv/ContactMsg.h"
#include "mapi/mmconv/GroupMsg.h"

namespace tsrx::test {
namespace {

enum class Reader { Group, VCard };

// The converter's VCard2MAPI and SaveContactContent on a fresh message;
// false when the text is refused.
template <typename Converter>
bool Trip(const std::string& text, const char* charset, std::string& written)
{
    host::ComPtr<IMessage> message;
    if (FAILED(host::CreateMemoryMessage(nullptr, message.Out()))) return false;
    if (FAILED(Converter(message.Get()).VCard2MAPI(text, charset))) return false;
    written.clear();
    return SUCCEEDED(Converter(message.Get()).SaveContactContent(written));
}

bool Trip(Reader reader, const std::string& text, const char* charset, std::string& written)
{
    return reader == Reader::Group ? Trip<mmconv::CGroupMsg>(text, charset, written)
                                   : Trip<mmconv::CContactMsg>(text, charset, written);
}

TEST(FuzzFindings, SecondTripWritesWhatTheFirstWrote)
{
    const struct {
        const char* file;
        Reader reader;
        const char* says;  // what the first trip writes, as it should read back
    } cases[] = {
        {"group-control-in-name", Reader::Group, "MEMBER;CN=\"Doe, Ja`0"},
        {"group-control-before-quote", Reader::Group, "MEMBER;CN="},
        {"group-invalid-bytes", Reader::Group, "BEGIN:VGROUP\r\n"},
        {"vcard-birthday-before-1601", Reader::VCard, "ROLE:Engineer\r\n"},
        {"group-nul-in-uid", Reader::Group,
         "UID:group-1\\,dddd Jane\":MAILTO:jane@x.orgm:Work\r\n"},
        {"vcard-nul-in-kept-parameter", Reader::VCard, "NADR;TYPE=H:o\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::ifstream file(std::filesystem::path(TSRX_SOURCE_DIR) /
                               "tests/mmconv_calendar/findings" / c.file,
                           std::ios::binary);
        ASSERT_TRUE(file) << c.file;
        std::stringstream bytes;
        bytes << file.rdbuf();
        const std::string text = bytes.str();
        // The vCard target reads odd-sized inputs as UTF-8, the others as Latin-1.
        const char* charset =
            c.reader == Reader::VCard && text.size() % 2 == 0 ? "iso-8859-1" : "utf-8";
        std::string first, second;
        ASSERT_TRUE(Trip(c.reader, text, charset, first));
        ASSERT_TRUE(Trip(c.reader, first, "utf-8", second)) << first;
        EXPECT_EQ(second, first);
        EXPECT_NE(first.find(c.says), std::string::npos) << first;
        for (size_t pos = 0, end; (end = first.find("\r\n", pos)) != std::string::npos;
             pos = end + 2)
            EXPECT_LE(end - pos, 76u) << first;
    }
}

}  // namespace
}  // namespace tsrx::test
