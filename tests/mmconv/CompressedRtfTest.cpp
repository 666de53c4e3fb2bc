/*
 * Checks DecompressRtf and CompressRtf against the two published examples, and round trips through
 * both the compressed and the uncompressed ("MELA") forms. It also checks that damaged data is
 * refused and that the stream wrapper works in both write modes. Last, an external Node package
 * must decompress this code's output; that test is skipped when the package is missing.
 */
#include "mapi/host/CompressedRtf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mapi/host/Stream.h"
#include "mmconv/NodePeer.h"

namespace tsrx::host {
namespace {

// Builds a string from byte values, keeping NULs and values above 0x7F.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// The two examples published with the compressed-RTF format.
const std::string kSimpleRtf = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n";
const std::string kSimpleCompressed =
    Bytes({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1,
           0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
           0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62,
           0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0});
const std::string kRepeatRtf = "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}";
const std::string kRepeatCompressed = Bytes(
    {0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b,
     0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0});

// Inputs range from empty and a lone brace to 20000 random bytes. The fixed std::mt19937 seed 5
// makes the noise the same on every run. The long RTF cycles through 37 line numbers, so it is
// full of repeats.
std::vector<std::string> Samples()
{
    std::mt19937 random(5);
    std::string noise(20000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random() & 0xFF);
    std::string long_rtf = "{\\rtf1\\ansi ";
    for (int i = 0; i < 3000; ++i)
        long_rtf += "\\par line " + std::to_string(i % 37) + " of text ";
    long_rtf += "}";
    return {"",       "{",   kSimpleRtf,      kRepeatRtf, std::string(5000, 'a'),
            long_rtf, noise, noise + long_rtf};
}

TEST(CompressedRtf, PublishedExamplesDecompressByteForByte)
{
    std::string rtf;
    ASSERT_EQ(DecompressRtf(kSimpleCompressed, rtf), S_OK);
    EXPECT_EQ(rtf, kSimpleRtf);
    ASSERT_EQ(DecompressRtf(kRepeatCompressed, rtf), S_OK);
    EXPECT_EQ(rtf, kRepeatRtf);
    // Our compressor takes the longest match, as the published one does.
    EXPECT_EQ(CompressRtf(kSimpleRtf), kSimpleCompressed);
    EXPECT_EQ(CompressRtf(kRepeatRtf), kRepeatCompressed);
}

TEST(CompressedRtf, CompressedAndUncompressedFormsRoundTrip)
{
    for (const std::string& sample : Samples()) {
        std::string rtf;
        const std::string compressed = CompressRtf(sample);
        ASSERT_EQ(DecompressRtf(compressed, rtf), S_OK) << sample.size();
        EXPECT_EQ(rtf, sample);
        const std::string stored = StoreRtfUncompressed(sample);
        ASSERT_EQ(DecompressRtf(stored, rtf), S_OK);
        EXPECT_EQ(rtf, sample);
        // Offset 8 holds the four-byte form marker, which the uncompressed form sets to "MELA".
        EXPECT_EQ(stored.substr(8, 4), "MELA");
    }
    // 5000 repeated letters must shrink below 1000 bytes, which needs back references.
    EXPECT_LT(CompressRtf(std::string(5000, 'a')).size(), 1000u);
}

TEST(CompressedRtf, DamagedDataIsRefused)
{
    std::string rtf;
    std::string flipped = kSimpleCompressed;
    flipped[30] ^= 0x01;
    std::string kind = kSimpleCompressed;
    kind[8] = 'X';
    std::string bigSize = kSimpleCompressed;
    bigSize[0] = 0x7F;
    // Each input is refused as corrupt: a flipped bit at offset 30, a changed marker at offset 8,
    // a raised size at offset 0, a cut header, and 16 zero bytes.
    for (const std::string& bad :
         {flipped, kind, bigSize, kSimpleCompressed.substr(0, 10), std::string(16, '\0')})
        EXPECT_EQ(DecompressRtf(bad, rtf), MAPI_E_CORRUPT_DATA);
    // A declared size smaller than the data stops the output there.
    std::string small = kSimpleCompressed;
    // Offset 4 holds the declared size. Setting it to 5 stops the output after the first five
    // bytes, "{\rtf".
    small[4] = 5;
    std::string header = small.substr(0, 16);
    ASSERT_EQ(DecompressRtf(small, rtf), S_OK);
    EXPECT_EQ(rtf, kSimpleRtf.substr(0, 5));
}

TEST(CompressedRtf, WrapperReadsAndWritesThroughStreams)
{
    // Each pass writes once, compressed or with STORE_UNCOMPRESSED_RTF, then reads back with flags
    // 0, which must accept either form.
    for (ULONG flags : {MAPI_MODIFY, MAPI_MODIFY | STORE_UNCOMPRESSED_RTF}) {
        std::string stored;
        ComPtr<IStream> property;
        ASSERT_EQ(CreateMemoryStream(
                      "old content",
                      [&](const SharedBytes& c) {
                          // The callback receives the bytes on commit. They must equal the new
                          // form exactly, so "old content" must not survive.
                          stored = c->View();
                          return S_OK;
                      },
                      property.Out()),
                  S_OK);
        ComPtr<IStream> writer;
        ASSERT_EQ(WrapCompressedRTFStream(property.Get(), flags, writer.Out()), S_OK);
        ASSERT_EQ(WriteAll(writer.Get(), kRepeatRtf.data(), kRepeatRtf.size()), S_OK);
        ASSERT_EQ(writer->Commit(0), S_OK);
        writer.Reset();
        EXPECT_EQ(stored, flags & STORE_UNCOMPRESSED_RTF ? StoreRtfUncompressed(kRepeatRtf)
                                                         : kRepeatCompressed);

        ComPtr<IStream> reader;
        // Reading back goes through the same property stream that the writer committed to.
        ASSERT_EQ(WrapCompressedRTFStream(property.Get(), 0, reader.Out()), S_OK);
        std::string rtf;
        ASSERT_EQ(ReadAll(reader.Get(), rtf), S_OK);
        EXPECT_EQ(rtf, kRepeatRtf);
    }
    ComPtr<IStream> damaged;
    ASSERT_EQ(CreateMemoryStream(std::string(20, 'x'), nullptr, damaged.Out()), S_OK);
    ComPtr<IStream> reader;
    // The damaged stream is refused when it is wrapped, before any read. A null stream is an
    // invalid parameter.
    EXPECT_EQ(WrapCompressedRTFStream(damaged.Get(), 0, reader.Out()), MAPI_E_CORRUPT_DATA);
    EXPECT_EQ(WrapCompressedRTFStream(nullptr, 0, reader.Out()), MAPI_E_INVALID_PARAMETER);
}

TEST(CompressedRtf, PeerDecompressesWhatWeWrite)
{
    const std::string missing = test::NodePeerMissing("@kenjiuno/decompressrtf");
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::vector<std::string> inputs{kSimpleCompressed, kRepeatCompressed};
    std::vector<std::string> expected{kSimpleRtf, kRepeatRtf};
    for (const std::string& sample : Samples()) {
        inputs.push_back(CompressRtf(sample));
        expected.push_back(sample);
    }
    std::string log;
    // For each argument the script decompresses the file and writes the result to its name plus
    // ".out". The published examples are decompressed along with this code's samples.
    const auto outputs = test::RunNodeOverFiles(
        "const fs = require('fs'); const { decompressRTF } = require('@kenjiuno/decompressrtf');"
        "for (const f of process.argv.slice(1)) fs.writeFileSync(f + '.out',"
        " Buffer.from(decompressRTF([...fs.readFileSync(f)])));",
        inputs, log);
    ASSERT_EQ(outputs.size(), inputs.size()) << log;
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(outputs[i], expected[i]) << "sample " << i;
}

}  // namespace
}  // namespace tsrx::host
