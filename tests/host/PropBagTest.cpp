/*
 * Checks that CPropBag copies keep their contents apart. A source bag holding one subject is
 * copied with CopyFrom, one of eight kinds of change is applied to either the copy or the source,
 * and the untouched bag must still show its original contents. Contents are compared as the text
 * FormatProps produces for each value, joined in ForEach order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "host/PropTestValues.h"
#include "mapi/host/PropBag.h"
#include "mapi/host/PropDump.h"

using namespace tsrx::host;
using tsrx::test::Values;

namespace {

// Every value of a bag as text, in order.
std::string Shown(const CPropBag& bag)
{
    std::string shown;
    // Each formatted line is joined with "; ", so the before and after strings compare the whole
    // content, order included.
    bag.ForEach([&shown](const SPropValue& value) {
        for (const std::string& line : FormatProps(1, &value, false))
            shown += line + "; ";
    });
    return shown;
}

// Bags copied from one another share their content until one changes: a
// change to either side, by every way a bag changes, stays on that side.
TEST(PropBagTest, ACopyAndItsSourceChangeApart)
{
    Values v;
    const SPropValue subject = v.Str(PR_SUBJECT, "first"), renamed = v.Str(PR_SUBJECT, "second"),
                     retyped = v.Long(CHANGE_PROP_TYPE(PR_SUBJECT, PT_LONG), 7),
                     added = v.Long(PR_IMPORTANCE, 2);
    struct Case {
        const char* name;
        std::function<void(CPropBag&)> change;
    };
    // The eight cases cover every way a bag is changed in this test: Put of the same tag, of the
    // same id with another type, of a new id, PutBytes, Erase, Clear, SetProps and DeleteProps.
    const Case cases[] = {
        {"put", [&](CPropBag& b) { ASSERT_EQ(b.Put(renamed), S_OK); }},
        {"put of another type", [&](CPropBag& b) { ASSERT_EQ(b.Put(retyped), S_OK); }},
        {"put of a new id", [&](CPropBag& b) { ASSERT_EQ(b.Put(added), S_OK); }},
        {"bytes",
         [&](CPropBag& b) {
             ASSERT_EQ(
                 b.PutBytes(PROP_TAG(PT_BINARY, 0x6720), std::make_shared<const CBytes>("<p>")),
                 S_OK);
         }},
        {"erase", [&](CPropBag& b) { b.Erase(PR_SUBJECT); }},
        {"clear", [&](CPropBag& b) { b.Clear(); }},
        {"set props", [&](CPropBag& b) { ASSERT_EQ(b.SetProps(1, &renamed, nullptr), S_OK); }},
        {"delete props",
         [&](CPropBag& b) {
             SizedSPropTagArray<1> tags{1, {PR_SUBJECT}};
             ASSERT_EQ(b.DeleteProps(tags.get(), nullptr), S_OK);
         }},
    };
    for (const Case& c : cases) {
        // Each case runs in both directions, because a bag that shares storage could leak a change
        // from the source to the copy as well as from the copy to the source.
        for (const bool changeTheCopy : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (changeTheCopy ? " on the copy" : " on the source"));
            CPropBag source;
            ASSERT_EQ(source.Put(subject), S_OK);
            CPropBag copy;
            ASSERT_EQ(copy.CopyFrom(source), S_OK);
            const std::string before = Shown(source);
            ASSERT_EQ(Shown(copy), before);
            // The references pick which bag is changed and which must stay as it was.
            CPropBag& changed = changeTheCopy ? copy : source;
            const CPropBag& kept = changeTheCopy ? source : copy;
            c.change(changed);
            // The changed bag must really differ; this keeps a no-op change from passing the
            // isolation check.
            EXPECT_NE(Shown(changed), before);
            EXPECT_EQ(Shown(kept), before);
            ASSERT_NE(kept.Find(PR_SUBJECT), nullptr);
            // Besides the formatted text, the kept bag must still find PR_SUBJECT with its
            // original value "first".
            EXPECT_STREQ(kept.Find(PR_SUBJECT)->Value.lpszA, "first");
        }
    }
}

}  // namespace
