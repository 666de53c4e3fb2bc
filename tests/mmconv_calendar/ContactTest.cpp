// vCards into MAPI contacts and back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AppointmentSupport.h"
#include "core/Base64.h"
#include "core/Unicode.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/mmconv/ContactMsg.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeToMapi.h"
#include "support/RunProgram.h"

namespace tsrx::test {
namespace {

using host::ComPtr;

// A property by its tag, the named ones (0x8000 and above) by LID in the
// contact's sets.
std::string ShowContact(IMessage* message, ULONG tag)
{
    // Named IDs whose high byte is 0x85 are looked up by that ID as LID in PSETID_Common, and all
    // others in PSETID_Address. For example, 0x8506000B is LID 0x8506 in the common set. PR_NULL
    // means this message never created the name.
    if (PROP_ID(tag) >= 0x8000) {
        const GUID& set = (PROP_ID(tag) >> 8) == 0x85 ? PSETID_Common : PSETID_Address;
        tag = mmconv::NamedIdTag(message, set, static_cast<LONG>(PROP_ID(tag)), PROP_TYPE(tag));
        if (tag == PR_NULL) return "(missing)";
    }
    return ShowProp(message, tag);
}

// EXPECT instead of ASSERT because the function returns a value. A failed read still yields the
// message, and later checks then show what is missing.
ComPtr<IMessage> ReadCard(const std::string& text, const char* charset = "utf-8")
{
    ComPtr<IMessage> message;
    EXPECT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
    EXPECT_EQ(mmconv::CContactMsg(message.Get()).VCard2MAPI(text, charset), S_OK);
    return message;
}

// Wraps body lines in BEGIN, VERSION and END and turns every \n into CRLF through Crlf. Version
// 2.1 is the default.
std::string Card(const std::string& lines, const char* version = "2.1")
{
    return Crlf(std::string("BEGIN:VCARD\nVERSION:") + version + "\n" + lines + "END:VCARD\n");
}

std::string WriteCard(IMessage* message)
{
    std::string out;
    // Each call uses a fresh CContactMsg over the same message, so writing depends only on the
    // message's properties.
    EXPECT_EQ(mmconv::CContactMsg(message).SaveContactContent(out), S_OK);
    return out;
}

TEST(Contact, LinesFillTheirProperties)
{
    struct Case {
        const char* what;
        std::string lines;
        ULONG tag;
        std::string expected;
        // Rows set this only for 3.0 syntax such as TYPE=HOME,FAX, backslash escapes and grouped
        // names like item1.EMAIL.
        const char* version = "2.1";
    };
    // Tags of 0x8000 and above are resolved by ShowContact, and expected values are ShowProp's
    // text. E-mails fill three slots (0x8083, 0x8093, 0x80A3): PREF moves an address to the first
    // slot and a fourth is dropped. The birthday 1970-01-31 is the Unix epoch FILETIME
    // 116444736000000000 plus 30 days of 864000000000 ticks, which gives 116470656000000000.
    // 1601-01-01 is 0, and earlier dates set nothing.
    const Case cases[] = {
        {"surname", "N:Doe;Jane;Q.;Dr.;Jr.\n", 0x3A11001F, "Doe"},
        {"given name", "N:Doe;Jane;Q.;Dr.;Jr.\n", 0x3A06001F, "Jane"},
        {"middle name", "N:Doe;Jane;Q.;Dr.;Jr.\n", 0x3A44001F, "Q."},
        {"prefix", "N:Doe;Jane;Q.;Dr.;Jr.\n", 0x3A45001F, "Dr."},
        {"generation", "N:Doe;Jane;Q.;Dr.;Jr.\n", 0x3A05001F, "Jr."},
        {"empty components kept", "N:;Jane;;;\n", 0x3A06001F, "Jane"},
        {"display name", "FN:Jane Doe\n", 0x3001001F, "Jane Doe"},
        {"file as", "X-FILE-AS:Doe, Jane\n", 0x8005001F, "Doe, Jane"},
        {"company", "ORG:Acme;Research\n", 0x3A16001F, "Acme"},
        {"department", "ORG:Acme;Research\n", 0x3A18001F, "Research"},
        {"title", "TITLE:Chief\n", 0x3A17001F, "Chief"},
        {"note with a soft line break",
         "NOTE;ENCODING=QUOTED-PRINTABLE:First=0D=0Aline, and a lo=\nng one\n", 0x1000001F,
         "First\r\nline, and a long one"},
        {"charset parameter", "FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:J=FCrgen\n",
         0x3001001F, "J\xC3\xBCrgen"},
        {"3.0 escapes", "NOTE:a\\, b\\; c\\nd\n", 0x1000001F, "a, b; c\r\nd", "3.0"},
        {"work telephone", "TEL;WORK;VOICE:1\n", 0x3A08001F, "1"},
        {"second work telephone", "TEL;WORK;VOICE:1\nTEL;WORK:2\n", 0x3A1B001F, "2"},
        {"first work telephone kept", "TEL;WORK;VOICE:1\nTEL;WORK:2\n", 0x3A08001F, "1"},
        {"home telephone", "TEL;HOME:3\n", 0x3A09001F, "3"},
        {"mobile", "TEL;CELL;VOICE:4\n", 0x3A1C001F, "4"},
        {"business fax", "TEL;WORK;FAX:5\n", 0x3A24001F, "5"},
        {"fax alone is business", "TEL;FAX:5\n", 0x3A24001F, "5"},
        {"home fax", "TEL;TYPE=HOME,FAX:6\n", 0x3A25001F, "6", "3.0"},
        {"car", "TEL;CAR:7\n", 0x3A1E001F, "7"},
        {"pager", "TEL;PAGER;VOICE:8\n", 0x3A21001F, "8"},
        {"isdn", "TEL;ISDN:9\n", 0x3A2D001F, "9"},
        {"primary", "TEL;PREF:10\n", 0x3A1A001F, "10"},
        {"assistant", "TEL;AGENT:11\n", 0x3A2E001F, "11"},
        {"voice alone is other", "TEL;VOICE:12\n", 0x3A1F001F, "12"},
        {"no type is other", "TEL:13\n", 0x3A1F001F, "13"},
        {"e-mail", "EMAIL;INTERNET:a@x.org\n", 0x8083001F, "a@x.org"},
        {"e-mail address type", "EMAIL;INTERNET:a@x.org\n", 0x8082001F, "SMTP"},
        {"preferred e-mail comes first", "EMAIL;INTERNET:a@x.org\nEMAIL;PREF;INTERNET:b@x.org\n",
         0x8083001F, "b@x.org"},
        {"and moves the other down", "EMAIL;INTERNET:a@x.org\nEMAIL;PREF;INTERNET:b@x.org\n",
         0x8093001F, "a@x.org"},
        {"a fourth e-mail is dropped",
         "EMAIL:a@x.org\nEMAIL:b@x.org\nEMAIL:c@x.org\nEMAIL:d@x.org\n", 0x80A3001F, "c@x.org"},
        {"a grouped e-mail", "item1.EMAIL;type=INTERNET:g@x.org\n", 0x8083001F, "g@x.org", "3.0"},
        {"telex", "EMAIL;TLX:12345\n", 0x3A2C001F, "12345"},
        {"work street", "ADR;WORK:;;1 Main St;Town;ST;12345;Land\n", 0x8045001F, "1 Main St"},
        {"work extended is the office", "ADR;WORK:;Room 5;1 Main St;Town;ST;12345;Land\n",
         0x3A19001F, "Room 5"},
        {"work country", "ADR;WORK:;;1 Main St;Town;ST;12345;Land\n", 0x8049001F, "Land"},
        {"home city", "ADR;HOME:;;2 Side St;Village;;;\n", 0x3A59001F, "Village"},
        {"other post-office box", "ADR;POSTAL:Box 7;;;;;;\n", 0x3A64001F, "Box 7"},
        {"address with a soft line break",
         "ADR;HOME;ENCODING=QUOTED-PRINTABLE:;;Lange Stra=C3=9F=\ne 1;Berlin;;10115;\n", 0x3A5D001F,
         "Lange Stra\xC3\x9F"
         "e 1"},
        {"mailing address", "ADR;HOME;PREF:;;2 Side St;Village;;;\n", 0x80220003, "1"},
        {"work label", "LABEL;WORK;ENCODING=QUOTED-PRINTABLE:1 Main St=0D=0ATown\n", 0x801B001F,
         "1 Main St\r\nTown"},
        {"web page", "URL;WORK:http://x.org/\n", 0x3A51001F, "http://x.org/"},
        {"profession", "ROLE:Engineer\n", 0x3A46001F, "Engineer"},
        {"birthday", "BDAY:1970-01-31\n", 0x3A420040, "116470656000000000"},
        {"birthday, basic form", "BDAY:19700131\n", 0x3A420040, "116470656000000000"},
        {"birthday on the first day of 1601", "BDAY:1601-01-01\n", 0x3A420040, "0"},
        {"birthday before 1601 has no FILETIME", "BDAY:0641-01-31\n", 0x3A420040, "(missing)"},
        {"free/busy", "FBURL:http://x.org/fb\n", 0x80D8001F, "http://x.org/fb"},
        {"private", "CLASS:PRIVATE\n", 0x00360003, "2"},
        {"private flag", "CLASS:PRIVATE\n", 0x8506000B, "true"},
        {"revision", "REV:20240102T030405Z\n", 0x30080040, "133486382450000000"},
        {"yomi surname", "X-MS-N-YOMI:Yamada;Taro\n", 0x802D001F, "Yamada"},
        {"yomi given name", "X-MS-N-YOMI:Yamada;Taro\n", 0x802C001F, "Taro"},
        {"yomi company", "X-MS-ORG-YOMI:Acme\n", 0x802E001F, "Acme"},
        {"user field 2 as it is spelled", "X-MAPI-USER_FILED2:two\n", 0x8050001F, "two"},
        {"mileage is 8-bit", "X-MAPI-MILEAGE:12 km\n", 0x8534001E, "12 km"},
        {"IM address", "X-MAPI-IM_ADDRESS:jane@im\n", 0x8062001F, "jane@im"},
        {"class", "FN:x\n", 0x001A001E, "IPM.Contact"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh message for each row, so one row's properties cannot satisfy another's.
        auto message = ReadCard(Card(c.lines, c.version));
        EXPECT_EQ(ShowContact(message.Get(), c.tag), c.expected);
    }
}

// The smallest JPEG header and a PNG one.
const std::string kJpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
                        "\xFF\xD9",
                        22);
// The explicit length is needed because the bytes contain NULs, which would end a plain C string
// early.
const std::string kPng("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);

TEST(Contact, PhotoAndKey)
{
    const std::string jpeg = Base64Encode(kJpeg);
    // The base64 photo is split across indented continuation lines and ended by a blank line. The
    // TITLE after both blocks must still be read, which shows each block ends at the blank line.
    auto message =
        ReadCard(Card("FN:x\nPHOTO;TYPE=JPEG;ENCODING=BASE64:\n  " + jpeg.substr(0, 10) + "\n  " +
                      jpeg.substr(10) + "\n\n" + "KEY;X509;ENCODING=BASE64:\n  " +
                      Base64Encode("cert-bytes") + "\n\nTITLE:after the blocks\n"));
    // The named boolean 0x8015 in the address set becomes true only when the photo is accepted, as
    // the PNG case below shows.
    EXPECT_EQ(ShowContact(message.Get(), 0x8015000B), "true");
    EXPECT_EQ(ShowContact(message.Get(), 0x3A17001F), "after the blocks");
    ComPtr<IAttach> attach;
    ASSERT_EQ(message->OpenAttach(0, nullptr, 0, attach.Out()), S_OK);
    EXPECT_EQ(ShowProp(attach.Get(), mmconv::kAttachLongFilenameW), "ContactPicture.jpg");
    EXPECT_EQ(ShowProp(attach.Get(), 0x7FFF000B), "true");
    // The attachment holds the decoded bytes, equal to the original 22-byte JPEG.
    EXPECT_EQ(mmconv::ReadBinary(attach.Get(), mmconv::kAttachDataBin).value_or(""), kJpeg);
    LPSPropValue certificate = nullptr;
    // KEY becomes a multi-valued binary with exactly one entry holding the decoded certificate
    // bytes.
    ASSERT_EQ(HrGetOneProp(message.Get(), 0x3A701102, &certificate), S_OK);
    ASSERT_EQ(certificate->Value.MVbin.cValues, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(certificate->Value.MVbin.lpbin[0].lpb),
                          certificate->Value.MVbin.lpbin[0].cb),
              "cert-bytes");
    // HrGetOneProp allocated the value, so it is freed here.
    MAPIFreeBuffer(certificate);

    // Another image format is no picture.
    auto png =
        ReadCard(Card("FN:x\nPHOTO;ENCODING=BASE64;TYPE=PNG:" + Base64Encode(kPng) + "\n\n"));
    // With a PNG, neither the flag nor an attachment exists; opening attachment 0 must fail.
    EXPECT_EQ(ShowContact(png.Get(), 0x8015000B), "(missing)");
    ComPtr<IAttach> none;
    EXPECT_NE(png->OpenAttach(0, nullptr, 0, none.Out()), S_OK);
}

// Every mapped row, in a card written by another program.
const char* const kFull =
    "N:Doe;Jane;Q.;Dr.;Jr.\nFN:Jane Doe\nNICKNAME:JJ\nX-FILE-AS:Doe\\, Jane\nORG:Acme;Research\n"
    "TITLE:Chief\nNOTE;ENCODING=QUOTED-PRINTABLE:Line one=0D=0Aline two, caf=C3=A9\n"
    "TEL;WORK;VOICE:+1 1\nTEL;WORK;VOICE:+1 2\nTEL;HOME;VOICE:+1 3\nTEL;HOME;VOICE:+1 4\n"
    "TEL;CELL;VOICE:+1 5\nTEL;WORK;FAX:+1 6\nTEL;CAR;VOICE:+1 7\nTEL;VOICE:+1 8\n"
    "TEL;PAGER;VOICE:+1 9\nTEL;HOME;FAX:+1 10\nTEL;ISDN:+1 11\nTEL;PREF:+1 12\n"
    "TEL;AGENT:+1 13\n"
    "ADR;WORK;ENCODING=QUOTED-PRINTABLE:Box 1;Room 5;1 Main St;Town;ST;12345;Land\n"
    "LABEL;WORK;ENCODING=QUOTED-PRINTABLE:1 Main St=0D=0ATown\n"
    "ADR;HOME;PREF;ENCODING=QUOTED-PRINTABLE:Box 2;;Stra=C3=9Fe 2;Dorf;BY;80000;DE\n"
    "LABEL;HOME;ENCODING=QUOTED-PRINTABLE:Stra=C3=9Fe 2\n"
    "ADR;POSTAL;ENCODING=QUOTED-PRINTABLE:Box 3;;3 Far Rd;City;CA;90000;US\n"
    "LABEL;POSTAL;ENCODING=QUOTED-PRINTABLE:3 Far Rd\n"
    "URL;WORK:http://acme.example/\nROLE:Engineer\nBDAY:1970-01-31\n"
    "EMAIL;PREF;INTERNET:jane@acme.example\nEMAIL;INTERNET:jane@home.example\n"
    "EMAIL;INTERNET:jd@old.example\nEMAIL;TLX:999\nFBURL:http://acme.example/fb\n"
    "CLASS:PRIVATE\nREV:20240102T030405Z\nCATEGORIES:Work,Friends\n"
    "X-MS-N-YOMI:Do;Jein\nX-MS-ORG-YOMI:Akume\nX-MAPI-FTP_SITE:ftp://acme.example\n"
    "X-MAPI-OL_VERSION:16\nX-MAPI-USER_FIELD1:one\nX-MAPI-USER_FILED2:two\n"
    "X-MAPI-EMAIL1_DISPLAY_NAME:Jane (work)\nX-MAPI-MILEAGE:12 km\n"
    "X-MAPI-SPOUSE_NAME:John\nX-MAPI-IM_ADDRESS:jane@im\nUID:card-1\nX-OTHER-APP:kept\n";

// A tag as its named property's LID or name, which differ in no two
// messages.
std::string NameOf(IMessage* message, ULONG tag)
{
    // Tags below 0x8000 are shown as numbers. Named tags are shown by LID or string name plus
    // type, so two messages that chose different tag numbers for the same name still compare
    // equal.
    if (PROP_ID(tag) < 0x8000) return std::to_string(tag);
    SPropTagArray one{1, {tag}};
    LPSPropTagArray tags = &one;
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    // Stays "named?" when the lookup fails or returns anything but one name.
    std::string out = "named?";
    if (SUCCEEDED(message->GetNamesFromIDs(&tags, nullptr, 0, &count, &names)) && names &&
        count == 1 && names[0])
        out = names[0]->ulKind == MNID_ID ? "lid " + std::to_string(names[0]->Kind.lID)
                                          : "name " + Utf16ToUtf8(names[0]->Kind.lpwstrName);
    // GetNamesFromIDs allocated the name array, so it is freed here when present.
    if (names) MAPIFreeBuffer(names);
    return out + " type " + std::to_string(PROP_TYPE(tag));
}

// Every property of a contact the reader fills, in order.
std::vector<std::string> ContactProps(IMessage* message)
{
    std::vector<std::string> out;
    LPSPropTagArray list = nullptr;
    // A message without a property list yields an empty list.
    if (FAILED(message->GetPropList(0, &list)) || !list) return out;
    for (ULONG i = 0; i < list->cValues; ++i) {
        const ULONG tag = list->aulPropTag[i];
        // Kept by the store or the message itself, not by the conversion.
        if (PROP_ID(tag) == 0x0FFE || PROP_ID(tag) == 0x0E07 || PROP_ID(tag) == 0x0E1B ||
            PROP_ID(tag) == 0x0E08 || PROP_ID(tag) == 0x0E06 || PROP_ID(tag) == 0x3007)
            continue;
        // Multi-valued properties record only their value count, so the comparison checks how many
        // categories or certificates there are, not their bytes.
        if (PROP_TYPE(tag) == PT_MV_BINARY || PROP_TYPE(tag) == PT_MV_LONG ||
            PROP_TYPE(tag) == PT_MV_UNICODE || PROP_TYPE(tag) == PT_MV_STRING8) {
            LPSPropValue value = nullptr;
            if (SUCCEEDED(HrGetOneProp(message, tag, &value)) && value) {
                out.push_back(NameOf(message, tag) + " count " +
                              std::to_string(value->Value.MVl.cValues));
                MAPIFreeBuffer(value);
            }
            continue;
        }
        out.push_back(NameOf(message, tag) + " " + ShowProp(message, tag));
    }
    MAPIFreeBuffer(list);
    // Sorted so that the order in which properties were created does not affect the comparison.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Contact, VCardMapiVCardMapiKeepsEveryMappedRow)
{
    auto first = ReadCard(Card(kFull));
    const std::string written = WriteCard(first.Get());
    // The second read parses the writer's own output, so this is vCard, MAPI, vCard, MAPI.
    auto second = ReadCard(written);
    EXPECT_EQ(ContactProps(first.Get()), ContactProps(second.Get())) << written;
    // More than 70 properties guards against two reads that agree only because both dropped most
    // fields.
    EXPECT_GT(ContactProps(first.Get()).size(), 70u);
    // Writing the re-read message gives the same text byte for byte, so writing is stable after
    // one round trip.
    EXPECT_EQ(WriteCard(second.Get()), written);
    // Every line between CRLFs is at most 76 characters, so long values must be folded.
    for (size_t pos = 0, end; (end = written.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        EXPECT_LE(end - pos, 76u) << written.substr(pos, end - pos);
    // The escaped comma in X-FILE-AS, the second work telephone, the misspelled user field and the
    // unknown X-OTHER-APP line, just before END, all come out as written.
    for (const char* line :
         {"BEGIN:VCARD\r\nVERSION:2.1\r\n", "\r\nN:Doe;Jane;Q.;Dr.;Jr.\r\n", "\r\nFN:Jane Doe\r\n",
          "\r\nX-FILE-AS:Doe\\, Jane\r\n", "\r\nTEL;WORK;VOICE:+1 2\r\n",
          "\r\nEMAIL;PREF;INTERNET:jane@acme.example\r\n", "\r\nCLASS:PRIVATE\r\n",
          "\r\nBDAY:1970-01-31\r\n", "\r\nX-MAPI-USER_FILED2:two\r\n", "\r\nUID:card-1\r\n",
          "\r\nX-OTHER-APP:kept\r\nEND:VCARD\r\n"})
        EXPECT_NE(written.find(line), std::string::npos) << line << written;
}

// Saved to the server and fetched again, a contact is a mail message whose
// content is its vCard.
TEST(Contact, ThroughTheMailForm)
{
    auto first = ReadCard(Card(kFull));
    std::string mime;
    // The MIME form carries the vCard as a text/x-vcard part.
    ASSERT_EQ(mmconv::MapiToMime(first.Get(), mime), S_OK);
    EXPECT_NE(mime.find("Content-Type: text/x-vcard;"), std::string::npos) << mime;
    ComPtr<IMessage> second;
    ASSERT_EQ(host::CreateMemoryMessage(nullptr, second.Out()), S_OK);
    ASSERT_EQ(mmconv::MimeToMapi(second.Get(), mime), S_OK);
    // The mail form adds what every message has (search key, header
    // block, importance ...); every property of the contact comes back.
    const std::vector<std::string> after = ContactProps(second.Get());
    // A subset check rather than equality, because the mail form adds properties of its own.
    for (const std::string& prop : ContactProps(first.Get()))
        EXPECT_NE(std::find(after.begin(), after.end(), prop), after.end()) << prop << "\n" << mime;
    // The body is compared separately so a difference in its text shows directly.
    EXPECT_EQ(ShowProp(second.Get(), mmconv::kBodyW), ShowProp(first.Get(), mmconv::kBodyW));
}

bool HaveVobject()
{
    // Exits with 0 only when python3 exists at that path and can import vobject.
    return std::system("/usr/bin/python3 -c 'import vobject' >/dev/null 2>&1") == 0;
}

// Runs a python3 script on a file holding text; its output and exit code.
ProgramResult RunPython(const std::string& script, const std::string& text)
{
    // The process id keeps concurrent test runs from sharing one file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("tsrx-card-" + std::to_string(::getpid()) + ".vcf");
    std::ofstream(file, std::ios::binary) << text;
    ProgramResult result;
    const std::string command =
        "/usr/bin/python3 -c " + ShellQuote(script) + " " + ShellQuote(file.string()) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    // Reads until EOF. If popen failed, output stays empty and exitCode becomes -1.
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = pipe ? ::pclose(pipe) : -1;
    // A script killed by a signal also reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::filesystem::remove(file);
    return result;
}

// Debian's python3-vobject reads what the writer makes and sees its fields.
TEST(Contact, PythonVobjectReadsWhatIsWritten)
{
    // Skipped, not failed, where the package is absent.
    if (!HaveVobject()) GTEST_SKIP() << "python3-vobject is not installed";
    auto message = ReadCard(Card(kFull));
    const std::string written = WriteCard(message.Get());
    const std::string script =
        "import sys, vobject\n"
        "card = vobject.readOne(open(sys.argv[1]).read())\n"
        "print('N', card.n.value.family, card.n.value.given)\n"
        "print('FN', card.fn.value)\n"
        "print('EMAIL', ','.join(e.value for e in card.email_list))\n"
        "print('TEL', ','.join(t.value for t in card.tel_list))\n"
        "for a in card.adr_list: print('ADR', a.value.street, a.value.city, a.value.code)\n"
        "print('NOTE', repr(card.note.value))\n";
    const ProgramResult result = RunPython(script, written);
    ASSERT_EQ(result.exitCode, 0) << result.output << written;
    // The TLX number comes back as a fourth EMAIL, telephones keep the order 1 to 13, and the note
    // keeps its CRLF and its UTF-8 é.
    for (const char* expected :
         {"N Doe Jane\n", "FN Jane Doe\n",
          "EMAIL jane@acme.example,jane@home.example,jd@old.example,999\n",
          "TEL +1 1,+1 2,+1 3,+1 4,+1 5,+1 6,+1 7,+1 8,+1 9,+1 10,+1 11,+1 12,+1 13\n",
          "ADR 1 Main St Town 12345\n",
          "ADR Stra\xC3\x9F"
          "e 2 Dorf 80000\n",
          "ADR 3 Far Rd City 90000\n", "NOTE 'Line one\\r\\nline two, caf\xC3\xA9'\n"})
        EXPECT_NE(result.output.find(expected), std::string::npos)
            << expected << result.output << written;
}

// The example address book of Debian's rolo package (27 vCards 3.0 from
// other programs): each card read and written again keeps, as
// python3-vobject sees them, its names, e-mail addresses, telephone
// numbers, addresses, organisation and unit, title, role, note, birthday,
// home page, nickname, categories and UID.
TEST(Contact, DebianExampleCardsKeepTheirMappedFields)
{
    const char* const source = "/usr/share/doc/rolo/examples/contacts.vcf";
    std::ifstream in(source, std::ios::binary);
    // Skipped when the Debian rolo package is not installed.
    if (!in) GTEST_SKIP() << source << " is missing (Debian package rolo)";
    if (!HaveVobject()) GTEST_SKIP() << "python3-vobject is not installed";
    const std::string original((std::istreambuf_iterator<char>(in)), {});
    std::string written;
    int cards = 0;
    // A card runs from a BEGIN: to the end of the line holding the next END:. Each one is read,
    // written again and appended, and at moves past it.
    for (size_t at = 0; (at = original.find("BEGIN:", at)) != std::string::npos; ++cards) {
        size_t end = original.find("END:", at);
        ASSERT_NE(end, std::string::npos);
        end = original.find('\n', end);
        // With no newline after END:, the count npos takes the rest of the file.
        const std::string card = original.substr(at, end == std::string::npos ? end : end + 1 - at);
        written += WriteCard(ReadCard(card).Get());
        at += card.size();
    }
    // 27 cards confirms the split found every card in the file.
    EXPECT_EQ(cards, 27);
    // One line per card and field; sorted lists, since slots order them.
    const std::string script =
        "import sys, vobject\n"
        "for card in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
        "    c = card.contents\n"
        "    def one(k, f=lambda v: v): return [f(x.value) for x in c.get(k, [])]\n"
        "    fields = {\n"
        "        'fn': one('fn'), 'n': one('n', lambda v: (v.family, v.given)),\n"
        "        'email': sorted(one('email', str.lower)), 'tel': sorted(one('tel')),\n"
        "        'adr': sorted(one('adr', lambda v: (str(v.street), v.city, v.region,\n"
        "                                              v.code, v.country))),\n"
        "        'org': one('org', lambda v: v[:2]), 'title': one('title'),\n"
        "        'role': one('role'), 'note': one('note'), 'bday': one('bday'),\n"
        "        'url': one('url'), 'nickname': one('nickname'), 'uid': one('uid'),\n"
        "        'categories': sorted(v for x in c.get('categories', []) for v in x.value)}\n"
        "    print(repr(sorted(fields.items())))\n";
    const ProgramResult before = RunPython(script, original);
    const ProgramResult after = RunPython(script, written);
    ASSERT_EQ(before.exitCode, 0) << before.output;
    ASSERT_EQ(after.exitCode, 0) << after.output << written;
    // The same script on the original and the rewritten file must print identical field lists.
    EXPECT_EQ(after.output, before.output) << written;
}

}  // namespace
}  // namespace tsrx::test
