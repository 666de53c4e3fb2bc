/*
 * Tests the streaming body decoders, DecodingFor, MimeAttachName and DecodeMimeRange. Each encoded
 * body is fed to the decoder in pieces of several sizes, and the result must match the original
 * whatever the split. The name cases cover RFC 2231 sections, charsets, missing sections and
 * encoded words in the file name. The range test uses a reader callback over a short string to
 * check both a normal read and early end or failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/Base64.h"
#include "core/QuotedPrintable.h"
#include "mapi/mmconv/MimeDecode.h"
#include "mmconv/MimeCorpus.h"

namespace tsrx::mmconv {
namespace {

// Fills `size` bytes from the low eight bits of mt19937 output, so a given seed always gives the
// same bytes.
std::string RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Decodes in pieces of the given size: the result must not depend on where
// the reader's windows fall.
std::string DecodeInPieces(MimeDecoding decoding, const std::string& encoded, size_t piece)
{
    // Feed is called once per piece and Finish once at the end, and both append to the same output
    // string.
    MimeBodyDecoder decoder(decoding);
    std::string out;
    for (size_t i = 0; i < encoded.size(); i += piece)
        decoder.Feed(std::string_view(encoded).substr(i, piece), out);
    decoder.Finish(out);
    return out;
}

TEST(MimeDecode, DecodersGiveTheSameBytesWhateverThePieces)
{
    // 70000 bytes is larger than both the 4093 and 32768 piece sizes, so every path splits the
    // input.
    const std::string bytes = RandomBytes(70000, 7);
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "line =" + std::to_string(i) + " Käse\r\n";
    struct Case {
        MimeDecoding decoding;
        std::string encoded;
        std::string expected;
    } cases[] = {
        {MimeDecoding::Base64, tsrx::test::Base64Lines(bytes, "\r\n"), bytes},
        {MimeDecoding::Base64, Base64Encode(bytes), bytes},
        {MimeDecoding::Base64, Base64Encode("ab") + "\r\n" + Base64Encode("junk after padding"),
         "ab"},
        {MimeDecoding::QuotedPrintable, QPEncode(text), text},
        {MimeDecoding::QuotedPrintable, QPEncode(std::string(200000, '=')),
         std::string(200000, '=')},
        {MimeDecoding::Uuencode, tsrx::test::UuencodeLines(bytes, "a.bin", "\r\n"), bytes},
        {MimeDecoding::Uuencode, tsrx::test::UuencodeLines(bytes.substr(0, 1000), "a", "\n"),
         bytes.substr(0, 1000)},
        {MimeDecoding::Uuencode,
         "preamble\r\n" + tsrx::test::UuencodeLines("abc", "a", "\r\n") + "after\r\n", "abc"},
        {MimeDecoding::Copy, text, text},
    };
    for (const auto& c : cases) {
        for (size_t piece :
             {size_t(1), size_t(3), size_t(4093), size_t(32768), c.encoded.size() + 1}) {
            // One-byte pieces are skipped for inputs over 100000 bytes, such as the escaped '='
            // body.
            if (piece == 1 && c.encoded.size() > 100000) continue;
            EXPECT_EQ(DecodeInPieces(c.decoding, c.encoded, piece), c.expected)
                << static_cast<int>(c.decoding) << " in pieces of " << piece;
        }
    }
}

TEST(MimeDecode, EncodingWordsChooseTheDecoder)
{
    // Matching ignores case. Unknown, empty and identity encodings all map to Copy.
    EXPECT_EQ(DecodingFor("Quoted-Printable"), MimeDecoding::QuotedPrintable);
    EXPECT_EQ(DecodingFor("BASE64"), MimeDecoding::Base64);
    EXPECT_EQ(DecodingFor("x-uuencode"), MimeDecoding::Uuencode);
    for (const char* plain : {"8bit", "7bit", "binary", "x-unknown", ""})
        EXPECT_EQ(DecodingFor(plain), MimeDecoding::Copy) << plain;
}

TEST(MimeDecode, AttachmentNames)
{
    // As the cases show, a non-empty fileName wins and has its encoded words decoded. Sections are
    // joined in numeric order, up to the first missing number. Only sections marked '*' are
    // percent-decoded. The type's name* is used when the disposition has no name.
    struct Case {
        const char* label;
        std::vector<MimeParam> typeParams;
        std::vector<MimeParam> dispositionParams;
        std::string fileName;
        std::string expected;
    } cases[] = {
        {"sections, first encoded",
         {},
         {{"filename*0*", "utf-8''a%20b"}, {"filename*1", "c"}},
         "",
         "a bc"},
        {"sections out of order",
         {},
         {{"filename*1", "c"}, {"filename*0*", "utf-8''a%20b"}},
         "",
         "a bc"},
        {"missing section stops the name",
         {},
         {{"filename*0", "ab"}, {"filename*2", "zz"}},
         "",
         "ab"},
        {"single encoded value",
         {},
         {{"filename*", "iso-8859-1'de'Gr%FC%DFe.txt"}},
         "",
         "Grüße.txt"},
        {"name* of the type when the disposition has none",
         {{"name*0*", "koi8-r''%F0%D2%C9"}, {"name*1*", "%D7%C5%D4"}},
         {},
         "",
         "Привет"},
        {"unencoded sections keep percent signs",
         {},
         {{"filename*0", "100%"}, {"filename*1", ".txt"}},
         "",
         "100%.txt"},
        {"file name wins and its encoded words are decoded",
         {},
         {{"filename*", "utf-8''other"}},
         "=?utf-8?B?R3LDvMOfZS50eHQ=?=",
         "Grüße.txt"},
        {"no section 0", {}, {{"filename*1", "x"}}, "", ""},
    };
    for (const auto& c : cases) {
        MimePartInfo part;
        part.typeParams = c.typeParams;
        part.dispositionParams = c.dispositionParams;
        part.fileName = c.fileName;
        EXPECT_EQ(MimeAttachName(part), c.expected) << c.label;
    }
}

TEST(MimeDecode, RangeStopsWithFailureWhenTheDataEndsEarly)
{
    const std::string data = "abcdef";
    // The reader serves bytes from `offset` and returns 0 at or past the end of the data.
    const MimeReader read = [&](uint64_t offset, char* buffer, size_t size) -> int64_t {
        if (offset >= data.size()) return 0;
        const size_t n = std::min<size_t>(size, data.size() - offset);
        std::memcpy(buffer, data.data() + offset, n);
        return static_cast<int64_t>(n);
    };
    std::string out;
    const auto sink = [&](std::string_view piece) {
        out.append(piece);
        return S_OK;
    };
    // Reads three bytes from offset 2, which gives "cde".
    EXPECT_EQ(DecodeMimeRange(read, {MimeDecoding::Copy, 2, 3, 3}, sink), S_OK);
    EXPECT_EQ(out, "cde");
    // Only two bytes remain after offset 4, so asking for ten fails.
    EXPECT_EQ(DecodeMimeRange(read, {MimeDecoding::Copy, 4, 10, 10}, sink), E_FAIL);
    const MimeReader broken = [](uint64_t, char*, size_t) -> int64_t { return -1; };
    // A reader that returns a negative count makes the whole range fail.
    EXPECT_EQ(DecodeMimeRange(broken, {MimeDecoding::Copy, 0, 3, 3}, sink), E_FAIL);
}

}  // namespace
}  // namespace tsrx::mmconv
