// The part trees of a generated corpus against GMime's: types, nesting,
// decoded bytes of every leaf and file names.
//
// Deliberate differences, each applied below before comparing:
// - application/octet-stream named iCal.ics is text/calendar here, since the
//   calendar converter must see it; GMime keeps the declared type.
// - A text/plain body holding uuencoded files keeps the blocks as files of
//   their own here; GMime has only the text. The whole body is compared, and
//   the blocks are checked against the encoder's input separately.
// - A multipart without a boundary parameter is text/plain here, so its
//   bytes stay readable; GMime keeps an empty multipart. The generator does
//   not make these; the structure tests cover them.
// - x-uuencode bodies: GMime's uudecoder stops early on some valid data
//   (Python's binascii.a2b_uu and the generator's input agree with us), so
//   these leaves are checked by encoding our bytes again instead.
// - More than twenty nested containers: the deeper one is text/plain here.
//   Not generated; covered by the structure tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mapi/mmconv/MimeDecode.h"
#include "mapi/mmconv/MimeStructure.h"
#include "mmconv/MimeCorpus.h"

#if TSRX_TEST_GMIME
#include <gmime/gmime.h>
#endif

namespace tsrx::mmconv {
namespace {

size_t g_blocks = 0;

std::string Digest(const std::string& bytes)
{
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    char text[64];
    std::snprintf(text, sizeof text, "%zu:%016llx", bytes.size(),
                  static_cast<unsigned long long>(hash));
    return text;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

MimeReader ReaderOver(const std::string& bytes)
{
    return [&bytes](uint64_t offset, char* buffer, size_t size) -> int64_t {
        if (offset >= bytes.size()) return 0;
        const size_t n = std::min<size_t>(size, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, n);
        return static_cast<int64_t>(n);
    };
}

std::string Decoded(const MimeReader& read, MimeDecodeInfo info)
{
    std::string out;
    EXPECT_EQ(DecodeMimeRange(read, info,
                              [&](std::string_view piece) {
                                  out.append(piece);
                                  return S_OK;
                              }),
              S_OK);
    EXPECT_LE(out.size(), info.decodedBound);
    return out;
}

void DescribeOurs(const MimeReader& read, const std::string& eol, const MimePartInfo& part,
                  int depth, std::string& out)
{
    std::string type = Lower(part.type + "/" + part.subtype);
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + type;
    if (part.IsMultipart()) {
        out += "\n";
        for (const MimePartInfo* child = part.firstChild.get(); child; child = child->next.get())
            DescribeOurs(read, eol, *child, depth + 1, out);
        return;
    }
    if (part.IsMessageRfc822()) {
        out += "\n";
        if (part.firstChild) DescribeOurs(read, eol, *part.firstChild, depth + 1, out);
        return;
    }
    // The whole body, uuencoded blocks included, as the peer sees it.
    MimeDecodeInfo info = GetDecodeInfo(part);
    info.length = part.end > part.bodyStart ? part.end - part.bodyStart : 0;
    info.decodedBound =
        info.decoding == MimeDecoding::Copy || info.decoding == MimeDecoding::QuotedPrintable
            ? info.length
            : info.length / 4 * 3 + 3;
    const std::string decoded = Decoded(read, info);
    if (info.decoding == MimeDecoding::Uuencode) {
        std::string body(static_cast<size_t>(info.length), '\0');
        read(info.start, body.data(), body.size());
        EXPECT_EQ(tsrx::test::UuencodeLines(decoded, "file.pdf", eol), body);
        out += " uuencoded";
    } else {
        out += " " + Digest(decoded);
    }
    for (const UuencodedBlock& block : part.uuencodedBlocks) {
        std::string raw(static_cast<size_t>(block.end - block.start), '\0');
        read(block.start, raw.data(), raw.size());
        EXPECT_EQ(
            tsrx::test::UuencodeLines(Decoded(read, GetDecodeInfo(block)), block.fileName, eol),
            raw);
        ++g_blocks;
    }
    const std::string name = MimeAttachName(part);
    if (!name.empty()) out += " name=" + name;
    out += "\n";
}

#if TSRX_TEST_GMIME
void DescribePeer(GMimeObject* object, int depth, std::string& out)
{
    GMimeContentType* contentType = g_mime_object_get_content_type(object);
    std::string type = Lower(std::string(g_mime_content_type_get_media_type(contentType)) + "/" +
                             g_mime_content_type_get_media_subtype(contentType));
    out += std::string(static_cast<size_t>(depth) * 2, ' ');
    if (GMIME_IS_MULTIPART(object)) {
        out += type + "\n";
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            DescribePeer(g_mime_multipart_get_part(multipart, i), depth + 1, out);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        out += type + "\n";
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (message && g_mime_message_get_mime_part(message))
            DescribePeer(g_mime_message_get_mime_part(message), depth + 1, out);
        return;
    }
    GMimePart* part = GMIME_PART(object);
    const char* fileName = g_mime_part_get_filename(part);
    if (type == "application/octet-stream" && fileName && Lower(fileName) == "ical.ics")
        type = "text/calendar";
    out += type;
    std::string bytes;
    if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
        GMimeStream* memory = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(content, memory);
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
        bytes.assign(reinterpret_cast<const char*>(array->data), array->len);
        g_object_unref(memory);
    }
    if (g_mime_part_get_content_encoding(part) == GMIME_CONTENT_ENCODING_UUENCODE)
        out += " uuencoded";
    else
        out += " " + Digest(bytes);
    if (fileName && *fileName) out += std::string(" name=") + fileName;
    out += "\n";
}

std::string DescribeWithPeer(const std::string& bytes)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    std::string out;
    if (message && g_mime_message_get_mime_part(message))
        DescribePeer(g_mime_message_get_mime_part(message), 0, out);
    if (message) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}
#endif

TEST(MimePeer, CorpusPartTreesMatchGMime)
{
#if !TSRX_TEST_GMIME
    GTEST_SKIP() << "GMime (libgmime-3.0-dev) is not installed; scripts/bootstrap installs it";
#else
    g_mime_init();
    const auto corpus = tsrx::test::MakeMimeCorpus(240, 1000);
    size_t leaves = 0;
    for (const auto& message : corpus) {
        const MimeReader read = ReaderOver(message.bytes);
        const auto top = ParseMimeStructure(read, message.eol);
        ASSERT_TRUE(top) << message.source;
        std::string ours;
        DescribeOurs(read, message.eol, *top, 0, ours);
        const std::string peer = DescribeWithPeer(message.bytes);
        EXPECT_EQ(ours, peer) << message.source;
        for (size_t at = ours.find(':'); at != std::string::npos; at = ours.find(':', at + 1))
            ++leaves;
    }
    std::printf("compared %zu messages with GMime\n", corpus.size());
    EXPECT_GT(leaves, 500u);
    EXPECT_GT(g_blocks, 10u);
    g_mime_shutdown();
#endif
}

}  // namespace
}  // namespace tsrx::mmconv
