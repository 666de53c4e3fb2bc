#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mapi/host/CompressedRtf.h"

namespace tsrx::host {
namespace {

std::string WithDeclaredSize(std::string stored, uint32_t size)
{
    for (int i = 0; i < 4; ++i)
        stored[4 + i] = static_cast<char>(size >> (8 * i));
    return stored;
}

// The declared size of the text only ever cuts the output short: a size
// beyond what the data gives yields the data's text (and no room of the
// size declared), one inside a repeated run stops in the middle of it.
TEST(CompressedRtfLimits, DeclaredSizeCutsButNeverPads)
{
    std::string text = "{\\rtf1 ";
    for (int i = 0; i < 200; ++i)
        text += "WXYZ";
    text += "}";
    const std::string stored = CompressRtf(text);
    struct Case {
        uint32_t declared;
        std::string expected;
    };
    const Case cases[] = {
        {0xFFFFFFF0u, text},
        {static_cast<uint32_t>(text.size()), text},
        {static_cast<uint32_t>(text.size() + 1), text},
        {0, ""},
        {1, "{"},
        {30, text.substr(0, 30)},
        {401, text.substr(0, 401)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        std::string rtf = "old";
        ASSERT_EQ(DecompressRtf(WithDeclaredSize(stored, c.declared), rtf), S_OK);
        EXPECT_EQ(rtf, c.expected);
        EXPECT_LE(rtf.capacity(), 16 * stored.size() + 64);
    }
}

// A look at the head from the first bytes of the stored form gives exactly
// that much of the text, from either stored form, however much of the
// stored bytes it is given; only a header it cannot read is refused.
TEST(CompressedRtfLimits, PeekReadsTheHeadFromTheFirstBytes)
{
    std::string text = "{\\rtf1\\ansi\\fromhtml1 ";
    for (int i = 0; i < 300; ++i)
        text += "head and tail ";
    text += "}";
    for (const std::string& stored : {CompressRtf(text), StoreRtfUncompressed(text)}) {
        struct Case {
            size_t given, limit, expected;
        };
        const Case cases[] = {
            {stored.size(), 0, 0},
            {stored.size(), 1, 1},
            {stored.size(), 512, 512},
            {stored.size(), text.size() + 100, text.size()},
            {16, 512, 0},
            {16 + 40, 512, 0},  // some text, however much the bytes give
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.given << " " << c.limit);
            std::string rtf;
            ASSERT_EQ(PeekRtf(std::string_view(stored).substr(0, c.given), c.limit, rtf), S_OK);
            if (c.given == 16 + 40) {
                EXPECT_FALSE(rtf.empty());
                EXPECT_EQ(rtf, text.substr(0, rtf.size()));
            } else {
                EXPECT_EQ(rtf, text.substr(0, c.expected));
            }
        }
        std::string rtf;
        EXPECT_EQ(PeekRtf(std::string_view(stored).substr(0, 15), 512, rtf), MAPI_E_CORRUPT_DATA);
    }
}

}  // namespace
}  // namespace tsrx::host
