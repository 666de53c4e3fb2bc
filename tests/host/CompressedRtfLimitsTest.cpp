#include <gtest/gtest.h>

#include <string>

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

// A reader that asks for the head gets exactly that much of the text, from
// either stored form, and damage is still refused although the part that
// carries it is never decompressed.
TEST(CompressedRtfLimits, HeadStopsAtTheLimitAndStillChecksTheData)
{
    std::string text = "{\\rtf1\\ansi\\fromhtml1 ";
    for (int i = 0; i < 300; ++i)
        text += "head and tail ";
    text += "}";
    for (const std::string& stored : {CompressRtf(text), StoreRtfUncompressed(text)}) {
        for (size_t limit :
             {size_t{0}, size_t{1}, size_t{40}, size_t{512}, text.size(), text.size() + 100}) {
            SCOPED_TRACE(limit);
            std::string rtf;
            ASSERT_EQ(DecompressRtf(stored, rtf, limit), S_OK);
            EXPECT_EQ(rtf, text.substr(0, limit));
        }
    }
    std::string damaged = CompressRtf(text);
    damaged[damaged.size() - 3] ^= 0x20;
    std::string rtf;
    EXPECT_EQ(DecompressRtf(damaged, rtf, 16), MAPI_E_CORRUPT_DATA);
}

}  // namespace
}  // namespace tsrx::host
