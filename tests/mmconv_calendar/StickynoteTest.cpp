// Notes keep their colour and size through the mail form.
#include <gtest/gtest.h>

#include "AppointmentSupport.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"

namespace tsrx::test {
namespace {

ULONG NoteTag(IMessage* message, LONG lid)
{
    return mmconv::NamedIdTag(message, PSETID_Note, lid, PT_LONG, true);
}

TEST(Stickynote, ColourAndSizeTravelInTheHeader)
{
    struct Case {
        const char* what;
        std::vector<std::pair<LONG, LONG>> props;  // LID, value
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"colour only", {{0x8B00, 3}}, {"X-Note-Color: 3\r\n"}, {"X-Note-Length", "X-Note-Width"}},
        {"colour and size",
         {{0x8B00, 0}, {0x8B02, 200}, {0x8B03, 166}},
         {"X-Note-Color: 0\r\n", "X-Note-Length: 200\r\n", "X-Note-Width: 166\r\n"},
         {}},
        {"nothing", {}, {}, {"X-Note-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OutMessage note;
        note.Text(mmconv::kMessageClassA, "IPM.StickyNote").Text(mmconv::kBodyW, "Buy milk");
        for (const auto& [lid, value] : c.props)
            note.Long(NoteTag(note.Get(), lid), value);
        std::string mime;
        ASSERT_EQ(mmconv::MapiToMime(note.Get(), mime), S_OK);
        const std::string header = mime.substr(0, mime.find("\r\n\r\n") + 2);
        for (const std::string& line : c.lines)
            EXPECT_NE(header.find(line), std::string::npos) << line << mime;
        for (const std::string& text : c.absent)
            EXPECT_EQ(mime.find(text), std::string::npos) << text << mime;

        host::ComPtr<IMessage> back;
        ASSERT_EQ(host::CreateMemoryMessage(nullptr, back.Out()), S_OK);
        ASSERT_EQ(mmconv::MimeToMapi(back.Get(), mime), S_OK);
        EXPECT_EQ(ShowProp(back.Get(), mmconv::kMessageClassA), "IPM.StickyNote");
        for (const auto& [lid, value] : c.props)
            EXPECT_EQ(ShowProp(back.Get(), NoteTag(back.Get(), lid)), std::to_string(value));
    }
}

}  // namespace
}  // namespace tsrx::test
