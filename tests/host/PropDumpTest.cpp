/*
 * Checks the text forms PropDump produces for logging: tag names, wrapped tag arrays, property
 * values with an error-only filter, and indented restriction trees. The last test writes to the
 * real log file after turning on property logging through the connector registry key, and checks
 * that one restriction repeated back to back is logged only once.
 */
#include <gtest/gtest.h>

#include "host/PropTestValues.h"
#include "mapi/Log.h"
#include "mapi/host/PropDump.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "support/TestDirs.h"

using namespace tsrx::host;
using tsrx::test::Values;

namespace {

// Known ids are named without their type, so PR_SUBJECT under PT_UNICODE still reads "SUBJECT";
// the tags in the 0x85xx range are given names here too, and ids with no name fall back to the
// full tag in hex.
TEST(PropDumpTest, TagNames)
{
    struct Case {
        ULONG tag;
        const char* name;
    } cases[] = {
        {PR_SUBJECT, "SUBJECT"},           {CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNICODE), "SUBJECT"},
        {PR_USER_ENTRYID, "USER_ENTRYID"}, {PR_MAILBOX_OWNER_NAME, "MAILBOX_OWNER_NAME"},
        {0x8503000B, "ReminderSet"},       {0x85020040, "ReminderTime"},
        {0x850E000B, "NoAging"},           {0x85110003, "MarkForDownload"},
        {0x85780003, "HeaderStatus"},      {0x12340003, "0x12340003"},
        {0x8FFF0003, "0x8FFF0003"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TagName(c.tag), c.name) << std::hex << c.tag;
}

// Forty copies of a long tag name must wrap onto more than five lines of at most 100 characters.
// The count of 40 whole names also shows that no name is split across two lines.
TEST(PropDumpTest, TagArraysWrapAtAboutAHundredCharacters)
{
    std::vector<ULONG> tags(40, PR_SENT_REPRESENTING_EMAIL_ADDRESS);
    // CbNewSPropTagArray gives the byte size of an array with that many tags; the raw buffer is
    // then filled in by hand.
    std::vector<char> buffer(CbNewSPropTagArray(tags.size()));
    auto* array = reinterpret_cast<SPropTagArray*>(buffer.data());
    array->cValues = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), array->aulPropTag);
    std::vector<std::string> lines = FormatTags(array);
    ASSERT_GT(lines.size(), 5u);
    size_t names = 0;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 100u) << line;
        for (size_t at = line.find("SENT_REPRESENTING_EMAIL_ADDRESS"); at != std::string::npos;
             at = line.find("SENT_REPRESENTING_EMAIL_ADDRESS", at + 1))
            ++names;
    }
    EXPECT_EQ(names, 40u);
}

// The expected lines show the format for each type: strings in quotes, longs as decimal plus
// eight-digit hex (2 becomes "2 (0x00000002)"), errors as hex codes, multi-valued values with
// their count in brackets, and binary as cb= plus hex bytes. With the error-only flag, only the
// PT_ERROR value is kept and it gets an "ER: " prefix.
TEST(PropDumpTest, ValuesAndErrorOnlyForm)
{
    Values v;
    SPropValue props[] = {v.Str(PR_SUBJECT, "Hi"), v.Long(PR_IMPORTANCE, 2),
                          SPropValue{CHANGE_PROP_TYPE(PR_BODY, PT_ERROR), 0, {}},
                          v.MvLong(PROP_TAG(PT_MV_LONG, 0x8503), {1, 2}),
                          v.Bin(PR_ENTRYID, "\x01\x02")};
    // No Values helper builds an error value, so the err member of the value union is set here.
    props[2].Value.err = MAPI_E_NOT_FOUND;
    EXPECT_EQ(FormatProps(5, props, false),
              (std::vector<std::string>{
                  "SUBJECT = \"Hi\"", "IMPORTANCE = 2 (0x00000002)", "BODY = error 0x8004010F",
                  "ReminderSet = [2] 1 (0x00000001), 2 (0x00000002)", "ENTRYID = cb=2 0102"}));
    EXPECT_EQ(FormatProps(5, props, true),
              (std::vector<std::string>{"ER: BODY = error 0x8004010F"}));
}

TEST(PropDumpTest, RestrictionTreesWithNodeAndOperatorNames)
{
    Values v;
    SPropValue subject = v.Str(PR_SUBJECT, "x"), size = v.Long(PR_MESSAGE_SIZE, 10);
    SRestriction leaves[5] = {};
    leaves[0].rt = RES_CONTENT;
    leaves[0].res.resContent = {FL_SUBSTRING | FL_IGNORECASE, PR_SUBJECT, &subject};
    leaves[1].rt = RES_PROPERTY;
    leaves[1].res.resProperty = {RELOP_GE, PR_MESSAGE_SIZE, &size};
    leaves[2].rt = RES_PROPERTY;
    leaves[2].res.resProperty = {9, PR_MESSAGE_SIZE, &size};
    leaves[3].rt = RES_EXIST;
    leaves[3].res.resExist = {0, PR_ENTRYID, 0};
    leaves[4].rt = 42;
    SRestriction inner{RES_OR, {}};
    // The OR node counts two children starting at leaves[2], so it covers leaves[2] and leaves[3].
    inner.res.resOr = {2, &leaves[2]};
    SRestriction notNode{RES_NOT, {}};
    notNode.res.resNot = {0, &leaves[4]};
    // The child array holds copies of the first two leaves; the OR and NOT nodes inside it still
    // point into leaves.
    SRestriction children[4] = {leaves[0], leaves[1], inner, notNode};
    SRestriction root{RES_AND, {}};
    root.res.resAnd = {4, children};
    EXPECT_EQ(
        FormatRestriction(&root),
        (std::vector<std::string>{"RES_AND 4", " RES_CONTENT SUBJECT fuzzy 0x00010001 \"x\"",
                                  " RES_PROPERTY MESSAGE_SIZE >= 10 (0x0000000A)", " RES_OR 2",
                                  "  RES_PROPERTY MESSAGE_SIZE ?? 10 (0x0000000A)",
                                  "  RES_EXIST ENTRYID", " RES_NOT", "  ???"}));
    // Deep trees stop indenting at sixteen.
    std::vector<SRestriction> chain(20, SRestriction{RES_NOT, {}});
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        chain[i].res.resNot.lpRes = &chain[i + 1];
    chain.back() = leaves[3];
    std::vector<std::string> lines = FormatRestriction(&chain[0]);
    EXPECT_EQ(lines.back(), std::string(16, ' ') + "RES_EXIST ENTRYID");
}

// With property logging on, a, a, b, a must log the SUBJECT restriction twice. The second call
// repeats the one before it and is dropped; the fourth follows b and is logged again.
TEST(PropDumpTest, SameRestrictionIsLoggedOnceInARow)
{
    tsrx::test::IsolatedHome home;
    tsrx::platform::CRegistry registry(tsrx::platform::RegRoot::CurrentUser);
    ASSERT_EQ(registry.SetValue(tsrx::kConnectorRegistryKey, "Logging",
                                tsrx::platform::RegValue::Dword(tsrx::LOG_PROPERTIES)),
              S_OK);
    tsrx::ReloadLogSettings();
    SRestriction a{RES_EXIST, {}}, b{RES_EXIST, {}};
    a.res.resExist.ulPropTag = PR_SUBJECT;
    b.res.resExist.ulPropTag = PR_BODY;
    DumpRestriction(&a);
    DumpRestriction(&a);
    DumpRestriction(&b);
    DumpRestriction(&a);
    std::string text;
    ASSERT_EQ(tsrx::platform::ReadWholeFile(tsrx::LogFilePath(), text), S_OK);
    size_t count = 0;
    for (size_t at = text.find("RES_EXIST SUBJECT"); at != std::string::npos;
         at = text.find("RES_EXIST SUBJECT", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    EXPECT_NE(text.find("RES_EXIST BODY"), std::string::npos);
    // Logging is switched back off, the settings reloaded and the log closed, so other tests do
    // not write to this file.
    ASSERT_EQ(registry.SetValue(tsrx::kConnectorRegistryKey, "Logging",
                                tsrx::platform::RegValue::Dword(0)),
              S_OK);
    tsrx::ReloadLogSettings();
    tsrx::CloseLog();
}

}  // namespace
