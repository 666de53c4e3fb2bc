// Readers other than ours must find in what we write the parts, names and
// bytes we put in, without complaint.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "OutCorpus.h"
#include "mapi/mmconv/MapiToMime.h"
#include "support/RunProgram.h"

#if TSRX_TEST_GMIME
#include <gmime/gmime.h>
#endif

namespace tsrx::mmconv {
namespace {

using test::Hex;
using test::OutPlan;

const char* const kPythonReader = R"PY(
import sys
from email import policy
from email.parser import BytesParser

def walk(msg, leaves, defects):
    defects += [type(d).__name__ for d in msg.defects]
    for name, value in msg.items():
        defects += [name + ':' + type(d).__name__ for d in getattr(value, 'defects', ())]
    kind = msg.get_content_type()
    if kind == 'message/rfc822':
        walk(msg.get_content(), leaves, defects)
    elif msg.is_multipart():
        for part in msg.iter_parts():
            walk(part, leaves, defects)
    else:
        content = msg.get_content()
        if isinstance(content, str):
            content = content.replace('\r\n', '\n').encode('utf-8')
        leaves.append('%s|%s|%s' % (kind, msg.get_filename() or '', content.hex()))

for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        msg = BytesParser(policy=policy.default).parse(f)
    leaves, defects = [], []
    walk(msg, leaves, defects)
    print('=== ' + path)
    print('subject:' + str(msg['subject']))
    print('to:' + ';'.join('%s|%s' % (a.display_name, a.addr_spec) for a in msg['to'].addresses))
    for line in leaves:
        print(line)
    for defect in defects:
        print('DEFECT ' + defect)
)PY";

std::string Expected(const OutPlan& plan)
{
    std::string out = "subject:" + plan.subject + "\nto:";
    for (size_t i = 0; i < plan.to.size(); ++i)
        out += (i ? ";" : "") + plan.to[i].first + "|" + plan.to[i].second;
    return out + "\n" + plan.Leaves();
}

struct Rendered {
    OutPlan plan;
    std::string mime;
};

std::vector<Rendered> RenderCorpus()
{
    std::vector<Rendered> out;
    for (const OutPlan& plan : test::MakeOutCorpus(60, 16)) {
        test::OutMessage message;
        plan.Build(message);
        std::string mime;
        EXPECT_EQ(MapiToMime(message.Get(), mime), S_OK);
        out.push_back({plan, mime});
    }
    return out;
}

TEST(MapiToMimePeer, PythonEmailReadsWhatWeWrite)
{
    if (std::system("/usr/bin/python3 -c 'import email.policy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "/usr/bin/python3 with the email package is not installed";
    const auto corpus = RenderCorpus();
    char pattern[] = "/tmp/tsrx-mime-out-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    ASSERT_TRUE(dir);
    const std::string script = std::string(dir) + "/read.py";
    std::ofstream(script) << kPythonReader;
    std::vector<std::string> files;
    for (size_t i = 0; i < corpus.size(); ++i) {
        files.push_back(std::string(dir) + "/" + std::to_string(i) + ".eml");
        std::ofstream(files.back(), std::ios::binary) << corpus[i].mime;
    }
    std::string command = "/usr/bin/python3 " + test::ShellQuote(script);
    for (const std::string& file : files)
        command += " " + test::ShellQuote(file);
    command += " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    for (size_t i = 0; i < corpus.size(); ++i) {
        const std::string marker = "=== " + files[i] + "\n";
        const size_t start = output.find(marker);
        ASSERT_NE(start, std::string::npos) << output.substr(0, 2000);
        const size_t from = start + marker.size();
        const size_t end = output.find("=== ", from);
        const std::string seen = output.substr(from, end == std::string::npos ? end : end - from);
        EXPECT_EQ(seen, Expected(corpus[i].plan)) << corpus[i].mime;
    }
}

#if TSRX_TEST_GMIME
void Warned(gint64, GMimeParserWarning code, const gchar* item, gpointer context)
{
    *static_cast<std::string*>(context) +=
        "DEFECT " + std::to_string(code) + " " + (item ? item : "") + "\n";
}

void DescribeGMime(GMimeObject* object, std::string& out)
{
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (message && g_mime_message_get_mime_part(message))
            DescribeGMime(g_mime_message_get_mime_part(message), out);
        return;
    }
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            DescribeGMime(g_mime_multipart_get_part(multipart, i), out);
        return;
    }
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const std::string kind = std::string(g_mime_content_type_get_media_type(type)) + "/" +
                             g_mime_content_type_get_media_subtype(type);
    GMimePart* part = GMIME_PART(object);
    std::string bytes;
    if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
        GMimeStream* memory = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(content, memory);
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
        bytes.assign(reinterpret_cast<const char*>(array->data), array->len);
        g_object_unref(memory);
    }
    if (kind.starts_with("text/"))
        for (size_t at; (at = bytes.find("\r\n")) != std::string::npos;)
            bytes.erase(at, 1);
    const char* name = g_mime_part_get_filename(part);
    out += kind + "|" + (name ? name : "") + "|" + Hex(bytes) + "\n";
}
#endif

TEST(MapiToMimePeer, GMimeReadsWhatWeWrite)
{
#if !TSRX_TEST_GMIME
    GTEST_SKIP() << "GMime (libgmime-3.0-dev) is not installed; scripts/bootstrap installs it";
#else
    g_mime_init();
    for (const Rendered& rendered : RenderCorpus()) {
        std::string out, warnings;
        GMimeParserOptions* options = g_mime_parser_options_new();
        g_mime_parser_options_set_warning_callback(options, Warned, &warnings);
        GMimeStream* stream =
            g_mime_stream_mem_new_with_buffer(rendered.mime.data(), rendered.mime.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* message = g_mime_parser_construct_message(parser, options);
        ASSERT_TRUE(message);
        const char* subject = g_mime_message_get_subject(message);
        out += "subject:" + std::string(subject ? subject : "") + "\nto:";
        InternetAddressList* to = g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO);
        for (int i = 0; i < internet_address_list_length(to); ++i) {
            InternetAddress* address = internet_address_list_get_address(to, i);
            const char* name = internet_address_get_name(address);
            out += std::string(i ? ";" : "") + (name ? name : "") + "|" +
                   internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        }
        out += "\n";
        DescribeGMime(g_mime_message_get_mime_part(message), out);
        g_object_unref(message);
        g_object_unref(parser);
        g_object_unref(stream);
        g_mime_parser_options_free(options);
        EXPECT_EQ(out + warnings, Expected(rendered.plan)) << rendered.mime;
    }
#endif
}

}  // namespace
}  // namespace tsrx::mmconv
