// The plain text of an HTML body, and the text part of an HTML-only message.
#include "mapi/mmconv/HtmlText.h"

#include <gtest/gtest.h>

#include <string>

#include "OutMessage.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiToMime.h"

namespace tsrx::mmconv {
namespace {

TEST(HtmlTextTest, RendersTheWordsOfHtml)
{
    const struct {
        const char* html;
        const char* text;
    } cases[] = {
        {"<html><head><title>T</title><style>p{color:red}</style></head>"
         "<body><p>Hello&nbsp;<b>World</b></p><p>Second</p></body></html>",
         "Hello World\n\nSecond\n"},
        {"one<br>two<BR/>three", "one\ntwo\nthree\n"},
        {"<ul><li>a</li><li>b</li></ul>after", "* a\n* b\n\nafter\n"},
        {"5 &lt; 6 &amp;&amp; &quot;x&quot; &#233;t&#xE9; &euro; &bogus; & alone",
         "5 < 6 && \"x\" \xC3\xA9t\xC3\xA9 \xE2\x82\xAC &bogus; & alone\n"},
        {"  lots   of\r\n\tblanks  ", "lots of blanks\n"},
        {"<pre>keep   this\n  layout</pre>x", "keep   this\n  layout\n\nx\n"},
        {"<script>if (a < b) alert(1)</script>shown<!-- hidden -->", "shown\n"},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a\tb\nc\n"},
        {"&#0; &#x110000; &#55296;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\n"},
        {"unclosed <b", "unclosed\n"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HtmlToPlainText(c.html), c.text) << c.html;
}

TEST(HtmlTextTest, AnHtmlOnlyMessageHasItsWordsInTheTextPart)
{
    test::OutMessage message;
    message.Text(kSubjectW, "Html").Text(kBodyHtml, "<p>Dear Ann,</p><p>see you</p>");
    MapiToMimeOptions options;
    options.boundarySeed = 2;
    std::string mime;
    ASSERT_EQ(MapiToMime(message.Get(), mime, options), S_OK);
    const size_t plain = mime.find("Content-Type: text/plain");
    const size_t html = mime.find("Content-Type: text/html");
    ASSERT_NE(plain, std::string::npos) << mime;
    ASSERT_LT(plain, html);
    EXPECT_NE(mime.substr(plain, html - plain).find("\r\n\r\nDear Ann,\r\n\r\nsee you\r\n"),
              std::string::npos)
        << mime;
}

}  // namespace
}  // namespace tsrx::mmconv
