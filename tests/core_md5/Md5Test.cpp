/*
 * Checks the MD5 digest and HMAC-MD5 against fixed known answers. It then checks that two ways of
 * reaching a result agree: feeding CMd5 the input in two pieces versus one Md5 call, and a
 * prepared HMAC context versus hashing with the password itself.
 */
#include "core/Md5.h"

#include <gtest/gtest.h>

using namespace tsrx;

namespace {

TEST(Md5, TestSuiteOfTheRfc)
{
    // Each pair is an input text and its expected lowercase hex digest; the empty input checks
    // that padding alone still yields a digest.
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(HexLower(Md5(input)), expected) << input;
}

TEST(Md5, PiecewiseUpdatesMatchOneShot)
{
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    // The splits bracket the 64-byte block and the 56-byte mark past which the length field no
    // longer fits in the same block, plus an empty first piece and a one-byte last piece.
    for (size_t split : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 999u}) {
        CMd5 md5;
        md5.Update(data.data(), split);
        md5.Update(data.data() + split, data.size() - split);
        EXPECT_EQ(md5.Final(), Md5(data)) << split;
    }
}

TEST(HmacMd5, CramMd5ExampleAndRfc2104Vectors)
{
    // The worked example of the CRAM-MD5 definition.
    EXPECT_EQ(HexLower(HmacMd5("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>")),
              "b913a602c7eda7a495b4e6e7334d3890");
    EXPECT_EQ(HexLower(HmacMd5("Jefe", "what do ya want for nothing?")),
              "750c783e6ab0b503eaa86e310a5db738");
    // A key longer than a block is hashed first.
    EXPECT_EQ(HexLower(HmacMd5(std::string(80, '\xaa'),
                               "Test Using Larger Than Block-Size Key - Hash Key First")),
              "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}

TEST(HmacMd5, StoredContextGivesTheSameAnswerAsThePassword)
{
    HmacMd5Context context = HmacMd5Prepare("secret password");
    EXPECT_EQ(HmacMd5FromContext(context, "<challenge@host>"),
              HmacMd5("secret password", "<challenge@host>"));
}

}  // namespace
