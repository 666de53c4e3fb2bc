/*
 * Checks that text and HTML wrapped into RTF by TextToRtf and HtmlToRtf come back from
 * DeEncapsulateRtf unchanged and with the right kind. It also checks that RTF from other writers
 * reads as expected. Finally, an external Node package must un-wrap what this code writes; that
 * test is skipped when the package can't be used.
 */
#include "mapi/mmconv/BodyConverter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mmconv/NodePeer.h"

namespace tsrx::mmconv {
namespace {

// Covers empty input, CRLF, RTF special characters, lone CR and LF, control bytes, multibyte
// UTF-8, and text that looks like control words and groups.
const std::vector<std::string> kTexts = {
    "",
    "plain line",
    "two\r\nlines\r\n",
    "braces {} and \\backslash\\ and\ttab",
    "lone\nLF and lone\rCR and \x01 control",
    "Grüße, Привет, 日本語, emoji 😀",
    "\\par not a control word {\\b bold}",
};

// Covers a doctype, entities, a comment holding tags, non-ASCII, mixed line endings, a broken tag,
// and braces and a backslash inside an attribute.
const std::vector<std::string> kHtmls = {
    "<html><body><p>Hello</p></body></html>",
    "<!DOCTYPE html>\r\n<html>\r\n<head><meta charset=\"utf-8\"><style>p { color: red; "
    "}</style></head>\r\n"
    "<body><p class=\"x\">Gr&uuml;&szlig;e &amp; Grüße 😀</p><!-- a comment with <tags> -->\r\n"
    "<br>\n<pre>\tindented\r\n</pre></body></html>\r\n",
    "text before any tag < not a tag but a broken one",
    "<a href=\"http://example.org/{x}\\y\">link</a>",
};

TEST(BodyConverter, EncapsulatedTextAndHtmlComeBackUnchanged)
{
    for (const std::string& text : kTexts) {
        const DeEncapsulatedBody body = DeEncapsulateRtf(TextToRtf(text));
        EXPECT_EQ(body.kind, RtfBody::Text);
        EXPECT_EQ(body.content, text);
    }
    for (const std::string& html : kHtmls) {
        const std::string rtf = HtmlToRtf(html);
        EXPECT_EQ(rtf.find_first_of("\x80\xff"), std::string::npos);  // RTF stays 7-bit
        const DeEncapsulatedBody body = DeEncapsulateRtf(rtf);
        EXPECT_EQ(body.kind, RtfBody::Html);
        EXPECT_EQ(body.content, html);
    }
}

TEST(BodyConverter, ReadsRtfWrittenElsewhere)
{
    struct Case {
        const char* label;
        std::string rtf;
        RtfBody kind;
        std::string content;
    } cases[] = {
        {"plain rtf",
         "{\\rtf1\\ansi\\ansicpg1251{\\fonttbl{\\f0 Arial;}}\\f0 \\'cf\\'f0\\'e8\\par x}",
         RtfBody::Rtf, "При\r\nx"},
        {"htmlrtf parts are the RTF reader's only",
         "{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag19 <p>}\\htmlrtf {\\b\\htmlrtf0 "
         "hi\\htmlrtf}\\htmlrtf0 "
         "{\\*\\htmltag4 \\par}{\\*\\mhtmltag1 skipped}}",
         RtfBody::Html, "<p>hi\r\n"},
        {"unicode with its fallback skipped",
         "{\\rtf1\\fromtext \\uc2\\u8364\\'80\\'81 \\u-10179?\\u-8704?}", RtfBody::Text, "€ 😀"},
        {"fallback letters skipped inside a run", "{\\rtf1\\uc2\\u8364xyz}", RtfBody::Rtf, "€z"},
        {"fallback skipped across a line break", "{\\rtf1\\uc3\\u8364a\r\nbc d}", RtfBody::Rtf,
         "€ d"},
        {"ignored destinations", "{\\rtf1{\\*\\generator x;}{\\info{\\title t}}body}", RtfBody::Rtf,
         "body"},
        {"unbalanced and cut", "{\\rtf1 a}}}b{\\'4", RtfBody::Rtf, "ab"},
        {"binary data skipped", "{\\rtf1 a\\bin3 {}xb}", RtfBody::Rtf, "ab"},
    };
    for (const auto& c : cases) {
        const DeEncapsulatedBody body = DeEncapsulateRtf(c.rtf);
        EXPECT_EQ(body.kind, c.kind) << c.label;
        EXPECT_EQ(body.content, c.content) << c.label;
    }
}

TEST(BodyConverter, PeerDeEncapsulatesWhatWeWrite)
{
    // A non-empty reason means the package can't be run, and the test is skipped rather than
    // failed.
    const std::string missing = test::NodePeerMissing("rtf-stream-parser");
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::vector<std::string> inputs;
    std::vector<std::string> expected;
    for (const std::string& text : kTexts) {
        inputs.push_back(TextToRtf(text));
        expected.push_back("text:" + text);
    }
    for (const std::string& html : kHtmls) {
        inputs.push_back(HtmlToRtf(html));
        expected.push_back("html:" + html);
    }
    std::string log;
    // For each file named in its arguments, the script un-wraps the content in 'either' mode with
    // bytes read as latin1. It writes "mode:text" to the file's name plus ".out", which matches
    // the "text:" and "html:" prefixes expected.
    const auto outputs = test::RunNodeOverFiles(
        "const fs = require('fs'); const { deEncapsulateSync } = require('rtf-stream-parser');"
        "const decode = (buf, enc) => buf.toString('latin1');"
        "for (const f of process.argv.slice(1)) {"
        " const r = deEncapsulateSync(fs.readFileSync(f), { decode, mode: 'either' });"
        " fs.writeFileSync(f + '.out', r.mode + ':' + r.text); }",
        inputs, log);
    // A count mismatch means the Node run failed, and the log shows why.
    ASSERT_EQ(outputs.size(), inputs.size()) << log;
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(outputs[i], expected[i]) << inputs[i];
}

}  // namespace
}  // namespace tsrx::mmconv
