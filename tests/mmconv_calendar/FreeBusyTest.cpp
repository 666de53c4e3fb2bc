// Free/busy blocks as VFREEBUSY text both ways, the data object and its
// cursor, and what the iCalendar peers read from our text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "IcalPeers.h"
#include "RTimeText.h"
#include "core/TzParser.h"
#include "mapi/host/ComBase.h"
#include "mapi/mmconv/CalendarValues.h"
#include "mapi/mmconv/FreeBusyData.h"
#include "mapi/mmconv/FreeBusyText.h"
#include "support/RunProgram.h"

namespace tsrx::mmconv {
// For failure messages.
std::ostream& operator<<(std::ostream& os, const FBBlock_1& b)
{
    // Lets gtest print FBBlock_1 values in failure messages. It is declared in the type's
    // namespace so argument-dependent lookup finds it.
    return os << "{" << b.m_tmStart << "," << b.m_tmEnd << "," << b.m_fbstatus << "}";
}
}  // namespace tsrx::mmconv

namespace tsrx::test {
namespace {

using namespace tsrx::mmconv;

// The 64-bit FILETIME count for a UTC text, as SaveFreeBusyData takes its range and DTSTAMP.
uint64_t FT(const char* text) { return RTimeToFileTime(RT(text)); }

FILETIME F(const char* text)
{
    uint64_t v = FT(text);
    // The cursor and data methods take a FILETIME struct, so the count is split into low and high
    // 32-bit halves.
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

std::string Write(std::vector<FBBlock_1> blocks, const char* organizer = "mailto:al@example.com")
{
    std::string out;
    // The range is 14–21 December and the stamp is 13 December 12:00, so the expected text can be
    // written out in full.
    EXPECT_EQ(SaveFreeBusyData(organizer, FT("20261214T000000Z"), FT("20261221T000000Z"),
                               blocks.data(), static_cast<ULONG>(blocks.size()),
                               FT("20261213T120000Z"), out),
              S_OK);
    return out;
}

TEST(FreeBusyWrite, OnlyBusyKindsWithoutOverlapAreWrittenInOrder)
{
    const std::string text = Write({
        {RT("20261214T080000Z"), RT("20261214T090000Z"), fbFree},
        {RT("20261214T090000Z"), RT("20261214T100000Z"), fbBusy},
        {RT("20261214T093000Z"), RT("20261214T110000Z"), fbBusy},  // overlaps: left out
        {RT("20261214T100000Z"), RT("20261214T103000Z"), fbTentative},
        {RT("20261214T120000Z"), RT("20261214T120000Z"), fbBusy},  // empty: left out
        {RT("20261215T000000Z"), RT("20261216T000000Z"), fbOutOfOffice},
        {RT("20261217T000000Z"), RT("20261217T010000Z"), static_cast<FBStatus>(7)},
    });
    // PRODID is cut out before comparing, so its value is not fixed here. The EXPECT_GT only asks
    // that it holds at least two characters after "PRODID:".
    const size_t prodid = text.find("PRODID:");
    ASSERT_NE(prodid, std::string::npos);
    const size_t prodidEnd = text.find("\r\n", prodid);
    EXPECT_GT(prodidEnd, prodid + 8);
    // The expected text shows what is dropped: the free block, the block starting at 09:30 (it
    // begins before the previous one ends at 10:00, and is dropped whole, not clipped), the
    // zero-length block, and the unknown status 7. The tentative block touching at 10:00 is kept.
    EXPECT_EQ(text.substr(0, prodid) + text.substr(prodidEnd + 2),
              "BEGIN:VCALENDAR\r\n"
              "VERSION:2.0\r\n"
              "METHOD:PUBLISH\r\n"
              "BEGIN:VFREEBUSY\r\n"
              "ORGANIZER:mailto:al@example.com\r\n"
              "DTSTAMP:20261213T120000Z\r\n"
              "DTSTART:20261214T000000Z\r\n"
              "DTEND:20261221T000000Z\r\n"
              "FREEBUSY;FBTYPE=BUSY:20261214T090000Z/20261214T100000Z\r\n"
              "FREEBUSY;FBTYPE=BUSY-TENTATIVE:20261214T100000Z/20261214T103000Z\r\n"
              "FREEBUSY;FBTYPE=BUSY-UNAVAILABLE:20261215T000000Z/20261216T000000Z\r\n"
              "END:VFREEBUSY\r\n"
              "END:VCALENDAR\r\n");
    // An empty organizer gives no ORGANIZER line at all.
    EXPECT_EQ(Write({}, "").find("ORGANIZER"), std::string::npos);
}

TEST(FreeBusyWrite, BadRangesAndMissingBlocksAreRefused)
{
    struct Case {
        const char* what;
        uint64_t start, end;
        bool blocks;
        ULONG count;
        HRESULT expected;
    };
    const FBBlock_1 one{RT("20261214T090000Z"), RT("20261214T100000Z"), fbBusy};
    // A start after the end, or a nonzero count with no array, is refused. An empty range and a
    // zero count with no array are accepted and still yield a complete calendar.
    const Case cases[] = {
        {"ends before it starts", FT("20261214T000000Z"), FT("20261213T000000Z"), true, 1, E_FAIL},
        {"count without blocks", FT("20261214T000000Z"), FT("20261215T000000Z"), false, 1, E_FAIL},
        {"empty range", FT("20261214T000000Z"), FT("20261214T000000Z"), true, 1, S_OK},
        {"no blocks at all", FT("20261214T000000Z"), FT("20261215T000000Z"), false, 0, S_OK},
    };
    for (const Case& c : cases) {
        // The out value is preset so a success can be checked for a full text ending in
        // END:VCALENDAR.
        std::string out = "old";
        EXPECT_EQ(
            SaveFreeBusyData("", c.start, c.end, c.blocks ? &one : nullptr, c.count, c.start, out),
            c.expected)
            << c.what;
        if (c.expected == S_OK) {
            EXPECT_NE(out.find("END:VCALENDAR\r\n"), std::string::npos) << c.what;
        }
    }
}

TEST(FreeBusyRead, PeriodsKindsAndRangesAreRead)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<FBBlock_1> blocks;
        bool hasRange;
        LONG rangeStart, rangeEnd;
    };
    // The eol parameter lets one case build a calendar whose every line ends in a bare LF.
    const auto wrap = [](const std::string& body, const char* eol = "\r\n") {
        std::string text = std::string("BEGIN:VCALENDAR") + eol + "BEGIN:VFREEBUSY" + eol + body +
                           "END:VFREEBUSY" + eol + "END:VCALENDAR" + eol;
        return text;
    };
    const LONG h9 = RT("20261214T090000Z"), h10 = RT("20261214T100000Z"),
               h11 = RT("20261214T110000Z"), h12 = RT("20261214T120000Z");
    // The reading rules shown by the first case are: FBTYPE is matched in any case, a missing
    // FBTYPE or an unknown one such as X-OTHER reads as busy, FREE reads as fbFree, and
    // BUSY-UNAVAILABLE reads as out of office.
    const Case cases[] = {
        {"kinds by name in any case, none meaning busy",
         wrap("FREEBUSY;FBTYPE=busy-tentative:20261214T090000Z/20261214T100000Z\r\n"
              "FREEBUSY:20261214T100000Z/20261214T110000Z\r\n"
              "FREEBUSY;FBTYPE=X-OTHER:20261214T110000Z/20261214T120000Z\r\n"
              "FREEBUSY;FBTYPE=FREE:20261214T120000Z/20261214T130000Z\r\n"
              "FREEBUSY;FBTYPE=BUSY-UNAVAILABLE:20261215T000000Z/20261216T000000Z\r\n"),
         {{h9, h10, fbTentative},
          {h10, h11, fbBusy},
          {h11, h12, fbBusy},
          {h12, RT("20261214T130000Z"), fbFree},
          {RT("20261215T000000Z"), RT("20261216T000000Z"), fbOutOfOffice}},
         false,
         0,
         0},
        {"several periods, durations, sorted by start",
         wrap("FREEBUSY;FBTYPE=BUSY:20261214T110000Z/PT1H,20261214T090000Z/+PT30M\r\n"),
         {{h9, RT("20261214T093000Z"), fbBusy}, {h11, h12, fbBusy}},
         false,
         0,
         0},
        {"bare LF line ends and folding",
         wrap("DTSTART:20261214T000000Z\nDTEND:20261221T000000Z\nFREEBUSY;FBTYPE=BUSY:2026121\n"
              " 4T090000Z/20261214T100000Z\n",
              "\n"),
         {{h9, h10, fbBusy}},
         true,
         RT("20261214T000000Z"),
         RT("20261221T000000Z")},
        {"a range by duration",
         wrap("DTSTART:20261214T000000Z\r\nDURATION:P1W\r\n"),
         {},
         true,
         RT("20261214T000000Z"),
         RT("20261221T000000Z")},
        {"a range that ends before it starts says nothing",
         wrap("DTSTART:20261221T000000Z\r\nDTEND:20261214T000000Z\r\n"),
         {},
         false,
         0,
         0},
        {"bad, empty and reversed periods are left out, good ones kept",
         wrap("FREEBUSY:garbage,20261214T090000Z/20261214T090000Z,20261214T100000Z/"
              "20261214T090000Z,20261214T090000Z/P,20261214T090000Z/-PT1H,"
              "15000101T000000Z/15000101T010000Z,20261214T090000Z/20261214T100000Z\r\n"),
         {{h9, h10, fbBusy}},
         false,
         0,
         0},
        {"lines outside VFREEBUSY do not count",
         "BEGIN:VCALENDAR\r\nFREEBUSY:20261214T110000Z/20261214T120000Z\r\nBEGIN:VFREEBUSY\r\n"
         "FREEBUSY:20261214T090000Z/20261214T100000Z\r\nEND:VFREEBUSY\r\n"
         "FREEBUSY:20261214T110000Z/20261214T120000Z\r\nEND:VCALENDAR\r\n",
         {{h9, h10, fbBusy}},
         false,
         0,
         0},
    };
    for (const Case& c : cases) {
        FreeBusyText read;
        ASSERT_EQ(GetFreeBusyData(c.text, read), S_OK) << c.what;
        EXPECT_EQ(read.blocks, c.blocks) << c.what;
        EXPECT_EQ(read.hasRange, c.hasRange) << c.what;
        EXPECT_EQ(read.rangeStart, c.rangeStart) << c.what;
        EXPECT_EQ(read.rangeEnd, c.rangeEnd) << c.what;
    }
    FreeBusyText none;
    // A calendar without a VFREEBUSY, and empty text, fail instead of returning an empty result.
    EXPECT_EQ(GetFreeBusyData("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", none), E_FAIL);
    EXPECT_EQ(GetFreeBusyData("", none), E_FAIL);
}

TEST(FreeBusyRead, WhatWeWriteReadsBack)
{
    const std::vector<FBBlock_1> blocks = {
        {RT("20261214T090000Z"), RT("20261214T100000Z"), fbBusy},
        {RT("20261214T100000Z"), RT("20261214T103000Z"), fbTentative},
        {RT("20261215T000000Z"), RT("20261216T000000Z"), fbOutOfOffice},
    };
    // An organizer long enough to be folded.
    const std::string organizer = "mailto:" + std::string(90, 'a') + "@example.com";
    FreeBusyText read;
    ASSERT_EQ(GetFreeBusyData(Write(blocks, organizer.c_str()), read), S_OK);
    EXPECT_EQ(read.blocks, blocks);
    EXPECT_EQ(read.organizer, organizer);
    EXPECT_TRUE(read.hasRange);
    // The range read back is the DTSTART and DTEND that Write put in.
    EXPECT_EQ(read.rangeStart, RT("20261214T000000Z"));
    EXPECT_EQ(read.rangeEnd, RT("20261221T000000Z"));
}

std::vector<FBBlock_1> Fetch(IEnumFBBlock* cursor, LONG count, HRESULT expected)
{
    // The buffer holds count blocks. Next reports in got how many it filled, and the vector is cut
    // to that length.
    std::vector<FBBlock_1> out(static_cast<size_t>(count));
    LONG got = -1;
    EXPECT_EQ(cursor->Next(count, out.data(), &got), expected);
    out.resize(static_cast<size_t>(got));
    return out;
}

TEST(FreeBusyData, CursorClipsToItsRangeAndClonesKeepTheirPlace)
{
    const LONG h9 = RT("20261214T090000Z"), h10 = RT("20261214T100000Z"),
               h11 = RT("20261214T110000Z"), h12 = RT("20261214T120000Z"),
               h13 = RT("20261214T130000Z");
    host::ComPtr<IFreeBusyData> data;
    // Given out of order; the object sorts them.
    ASSERT_EQ(
        CreateFreeBusyData({{h12, h13, fbOutOfOffice}, {h9, h10, fbBusy}, {h10, h12, fbTentative}},
                           h9, h13, nullptr, data.Out()),
        S_OK);
    host::ComPtr<IEnumFBBlock> cursor;
    ASSERT_EQ(data->EnumBlocks(cursor.Out(), F("20261214T093000Z"), F("20261214T110000Z")), S_OK);
    LONG start = 0, end = 0;
    // After EnumBlocks the publish range reads as the cursor's restriction, 09:30–11:00, not the
    // range given at creation.
    ASSERT_EQ(data->GetFBPublishRange(&start, &end), S_OK);
    EXPECT_EQ(start, RT("20261214T093000Z"));
    EXPECT_EQ(end, h11);

    // The block after 11:00 lies outside; the two inside are clipped.
    EXPECT_EQ(Fetch(cursor.Get(), 1, S_OK),
              (std::vector<FBBlock_1>{{RT("20261214T093000Z"), h10, fbBusy}}));
    host::ComPtr<IEnumFBBlock> clone;
    ASSERT_EQ(cursor->Clone(clone.Out()), S_OK);
    // Asking for five but getting fewer gives S_FALSE. Tentative 10:00–12:00 is clipped to 11:00,
    // and the 12:00 block lies wholly outside the restriction.
    EXPECT_EQ(Fetch(cursor.Get(), 5, S_FALSE), (std::vector<FBBlock_1>{{h10, h11, fbTentative}}));
    EXPECT_EQ(Fetch(cursor.Get(), 5, S_FALSE), std::vector<FBBlock_1>{});
    // The clone stands where the cursor stood, with its restriction.
    EXPECT_EQ(Fetch(clone.Get(), 5, S_FALSE), (std::vector<FBBlock_1>{{h10, h11, fbTentative}}));

    // Reset and a wider restriction see all three; Skip counts blocks met.
    ASSERT_EQ(cursor->Reset(), S_OK);
    ASSERT_EQ(cursor->Restrict(F("20261201T000000Z"), F("20261231T000000Z")), S_OK);
    // Skip(2) passes busy and tentative. Under the wider restriction the out-of-office block is
    // then returned unclipped, and a further Skip past the end gives S_FALSE.
    EXPECT_EQ(cursor->Skip(2), S_OK);
    EXPECT_EQ(Fetch(cursor.Get(), 1, S_OK), (std::vector<FBBlock_1>{{h12, h13, fbOutOfOffice}}));
    EXPECT_EQ(cursor->Skip(1), S_FALSE);

    // Refusals.
    FBBlock_1 block{};
    // A zero count, a null array, and a reversed restriction or range are all E_INVALIDARG.
    EXPECT_EQ(cursor->Next(0, &block, nullptr), E_INVALIDARG);
    EXPECT_EQ(cursor->Next(1, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(cursor->Restrict(F("20261214T100000Z"), F("20261214T090000Z")), E_INVALIDARG);
    EXPECT_EQ(data->EnumBlocks(clone.Out(), F("20261214T100000Z"), F("20261214T090000Z")),
              E_INVALIDARG);
    EXPECT_EQ(data->SetFBRange(h10, h9), E_INVALIDARG);
    // A valid SetFBRange replaces the publish range, as the next read shows.
    ASSERT_EQ(data->SetFBRange(h9, h10), S_OK);
    ASSERT_EQ(data->GetFBPublishRange(&start, &end), S_OK);
    EXPECT_EQ(start, h9);
    EXPECT_EQ(end, h10);
    EXPECT_EQ(data->PlaceHolder1(nullptr), S_OK);
}

TEST(FreeBusyData, ObjectsHoldTheirOwner)
{
    struct COwner final : host::CUnknown<COwner, IUnknown> {
        static bool IsInterface(REFIID) { return false; }
    };
    // The owner starts with the one reference this test holds.
    auto* owner = new COwner;
    host::ComPtr<IFreeBusyData> data;
    ASSERT_EQ(CreateFreeBusyData({}, 0, 0, owner, data.Out()), S_OK);
    host::ComPtr<IEnumFBBlock> cursor;
    ASSERT_EQ(data->EnumBlocks(cursor.Out(), F("20261214T000000Z"), F("20261215T000000Z")), S_OK);
    // The count of 4 shows that both the data object and the cursor hold their own reference to
    // the owner.
    EXPECT_EQ(owner->AddRef(), 4u);  // ours, the data's, the cursor's, this one
    owner->Release();
    data.Reset();
    cursor.Reset();
    // After the test's extra reference, the data and the cursor are let go, so the test's first
    // reference is the last one.
    EXPECT_EQ(owner->Release(), 0u);
}

// What python-icalendar sees in FREEBUSY lines: "TYPE start end" per period.
// (Its generic check cannot be used: this version fails to decode a period
// it has parsed itself.)
std::string PythonPeriods(const std::string& text, std::string& skip)
{
    // If the module is not importable, the check is skipped rather than failed.
    if (std::system("/usr/bin/python3 -c 'import icalendar' >/dev/null 2>&1") != 0) {
        skip = "python3-icalendar is not installed";
        return "";
    }
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tsrx-fb-" + std::to_string(::getpid()) + ".ics");
    std::ofstream(file, std::ios::binary) << text;
    // The script exits with an error message if any component recorded a parse error. It decodes
    // DTSTAMP, DTSTART and DTEND to force them to be parsed, then prints each period's FBTYPE, or
    // "-" when there is none, with start and end.
    const std::string script =
        "import sys, icalendar\n"
        "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
        "for c in cal.walk():\n"
        "    for e in getattr(c, 'errors', []): sys.exit('error: %s' % (e,))\n"
        "for c in cal.walk('VFREEBUSY'):\n"
        "    for k in ('DTSTAMP', 'DTSTART', 'DTEND'): c.decoded(k)\n"
        "    fb = c.get('FREEBUSY', [])\n"
        "    for p in (fb if isinstance(fb, list) else [fb]):\n"
        "        s, e = p.start, p.end\n"
        "        print(p.params.get('FBTYPE', '-'), s.strftime('%Y%m%dT%H%M%S%z'),"
        " e.strftime('%Y%m%dT%H%M%S%z'))\n";
    const std::string command =
        "/usr/bin/python3 -c " + ShellQuote(script) + " " + ShellQuote(file.string()) + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[1024];
    size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe) ::pclose(pipe);
    // The temporary file is removed whether or not the script succeeded.
    std::filesystem::remove(file);
    return out;
}

TEST(FreeBusyPeers, PeersReadEveryKindWeWrite)
{
    // An empty calendar and one with each of the three written kinds.
    const std::vector<std::vector<FBBlock_1>> inputs = {
        {},
        {{RT("20261214T090000Z"), RT("20261214T100000Z"), fbBusy},
         {RT("20261214T100000Z"), RT("20261214T103000Z"), fbTentative},
         {RT("20261215T000000Z"), RT("20261216T000000Z"), fbOutOfOffice}},
    };
    for (const auto& blocks : inputs) {
        const std::string text =
            Write(blocks, ("mailto:" + std::string(80, 'o') + "@x.org").c_str());
        const PeerVerdict verdict = LibicalReads(text);
        // A non-empty skip reason means libical could not be run. The reason is printed instead of
        // failing the test.
        if (verdict.skip.empty())
            EXPECT_TRUE(verdict.accepted) << verdict.detail << "\n" << text;
        else
            std::printf("peer skipped: %s\n", verdict.skip.c_str());
        std::string skip;
        const std::string periods = PythonPeriods(text, skip);
        if (!skip.empty()) {
            std::printf("peer skipped: %s\n", skip.c_str());
            continue;
        }
        // Every period must come back with its FBTYPE and a +0000 offset. An empty calendar prints
        // nothing.
        EXPECT_EQ(periods, blocks.empty()
                               ? ""
                               : "BUSY 20261214T090000+0000 20261214T100000+0000\n"
                                 "BUSY-TENTATIVE 20261214T100000+0000 20261214T103000+0000\n"
                                 "BUSY-UNAVAILABLE 20261215T000000+0000 20261216T000000+0000\n")
            << text;
    }
}

}  // namespace
}  // namespace tsrx::test
