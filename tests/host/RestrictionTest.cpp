/*
 * Tests the restriction validator, evaluator and copier by building SRestriction trees in memory
 * and checking them against a fixed row of property values. Builder hands out nodes whose child
 * and value pointers refer into its own deques, so a tree stays valid for as long as its Builder
 * lives. Each table-driven case is validated first and only then evaluated against the row.
 * Further tests delegate a sub-restriction to a callback, check the trees the validator must
 * refuse, and check that a deep copy outlives the Builder's storage.
 */
#include <gtest/gtest.h>

#include "host/PropTestValues.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Restriction.h"

using namespace tsrx::host;
using tsrx::test::Values;

namespace {

// Builders for restriction nodes; the vectors keep children alive.
struct Builder {
    Values v;
    // A deque rather than a vector: emplace_back on a deque never moves existing elements, so the
    // data() pointers already handed out by List and Not stay valid as more lists are added.
    std::deque<std::vector<SRestriction>> lists;
    // Prop and Content point each node at its own copy of the value here, and that address stays
    // fixed while later values are appended.
    std::deque<SPropValue> values;

    // The compared column is taken from the value's own tag, so a node built from a Unicode value
    // asks for the Unicode form of the column.
    SRestriction Prop(ULONG relop, SPropValue value)
    {
        SRestriction r{RES_PROPERTY, {}};
        r.res.resProperty = {relop, value.ulPropTag, &values.emplace_back(value)};
        return r;
    }
    SRestriction Content(ULONG fuzzy, SPropValue value)
    {
        SRestriction r{RES_CONTENT, {}};
        r.res.resContent = {fuzzy, value.ulPropTag, &values.emplace_back(value)};
        return r;
    }
    // Serves both RES_AND and RES_OR by filling resAnd, relying on the AND and OR members having
    // the same count-plus-array layout. An empty child list gives a count of 0.
    SRestriction List(ULONG rt, std::vector<SRestriction> children)
    {
        SRestriction r{rt, {}};
        auto& held = lists.emplace_back(std::move(children));
        r.res.resAnd = {static_cast<ULONG>(held.size()), held.data()};
        return r;
    }
    // The child is copied into a one-element list kept alive in lists, and resNot points at that
    // element.
    SRestriction Not(SRestriction child)
    {
        SRestriction r{RES_NOT, {}};
        r.res.resNot = {0, &lists.emplace_back(std::vector<SRestriction>{child})[0]};
        return r;
    }
    // Only the tag matters for an existence test, so the other two fields are zero.
    SRestriction Exist(ULONG tag)
    {
        SRestriction r{RES_EXIST, {}};
        r.res.resExist = {0, tag, 0};
        return r;
    }
    SRestriction BitMask(ULONG rel, ULONG tag, ULONG mask)
    {
        SRestriction r{RES_BITMASK, {}};
        r.res.resBitMask = {rel, tag, mask};
        return r;
    }
    SRestriction Size(ULONG relop, ULONG tag, ULONG cb)
    {
        SRestriction r{RES_SIZE, {}};
        r.res.resSize = {relop, tag, cb};
        return r;
    }
    SRestriction CompareProps(ULONG relop, ULONG a, ULONG b)
    {
        SRestriction r{RES_COMPAREPROPS, {}};
        r.res.resCompareProps = {relop, a, b};
        return r;
    }
};

// A multi-valued narrow-string column; clearing MV_FLAG gives the single-valued tag that the "any
// value" cases compare against each element.
constexpr ULONG kCategories = PROP_TAG(PT_MV_STRING8, 0x6701);

TEST(RestrictionTest, EvaluatesEveryKind)
{
    Builder b;
    Values& v = b.v;
    // The subject has 15 characters, so its size with the terminator is 16. The flags have READ
    // and HASATTACH set but not UNSENT. Importance and priority are both 2, so comparing them
    // gives equality. The entry ID is 8 bytes, so "size less than 8" is false.
    std::vector<SPropValue> row = {v.Str(PR_SUBJECT, "Re: Budget 2024"),
                                   v.Long(PR_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_HASATTACH),
                                   v.Long(PR_IMPORTANCE, 2),
                                   v.Long(PR_PRIORITY, 2),
                                   v.MvStr(kCategories, {"Work", "Finance"}),
                                   v.Bin(PR_ENTRYID, "12345678")};
    // A comment node with no wrapped restriction and no properties; the table expects it to
    // evaluate as true.
    SRestriction comment{RES_COMMENT, {}};
    comment.res.resComment = {0, nullptr, nullptr};
    // Each case carries a label that is printed on failure, the tree to test, and the result it
    // should give.
    struct Case {
        const char* name;
        SRestriction res;
        bool expected;
    } cases[] = {
        {"equal long", b.Prop(RELOP_EQ, v.Long(PR_IMPORTANCE, 2)), true},
        {"greater long", b.Prop(RELOP_GT, v.Long(PR_IMPORTANCE, 2)), false},
        {"missing property is false even for NE", b.Prop(RELOP_NE, v.Long(PR_SENSITIVITY, 1)),
         false},
        {"string equality ignores case", b.Prop(RELOP_EQ, v.Str(PR_SUBJECT, "re: budget 2024")),
         true},
        {"substring", b.Content(FL_SUBSTRING, v.Str(PR_SUBJECT, "Budget")), true},
        {"prefix must start", b.Content(FL_PREFIX, v.Str(PR_SUBJECT, "Budget")), false},
        {"content on missing property", b.Content(FL_SUBSTRING, v.Str(PR_BODY, "x")), false},
        {"any value of a multi-valued property",
         b.Prop(RELOP_EQ, v.Str(kCategories & ~MV_FLAG, "finance")), true},
        {"no value of a multi-valued property",
         b.Prop(RELOP_EQ, v.Str(kCategories & ~MV_FLAG, "home")), false},
        {"content in a multi-valued property",
         b.Content(FL_PREFIX | FL_IGNORECASE, v.Str(kCategories & ~MV_FLAG, "WO")), true},
        {"bitmask set", b.BitMask(BMR_NEZ, PR_MESSAGE_FLAGS, MSGFLAG_HASATTACH), true},
        {"bitmask clear", b.BitMask(BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_UNSENT), true},
        {"bitmask on missing", b.BitMask(BMR_EQZ, PR_SENSITIVITY, 1), false},
        {"size of string counts the terminator", b.Size(RELOP_EQ, PR_SUBJECT, 16), true},
        {"size of binary", b.Size(RELOP_LT, PR_ENTRYID, 8), false},
        {"exists", b.Exist(PR_ENTRYID), true},
        {"exists by id with any type", b.Exist(CHANGE_PROP_TYPE(PR_ENTRYID, PT_UNSPECIFIED)), true},
        {"does not exist", b.Exist(PR_BODY), false},
        {"compare two properties", b.CompareProps(RELOP_EQ, PR_IMPORTANCE, PR_PRIORITY), true},
        {"compare with a missing one", b.CompareProps(RELOP_NE, PR_IMPORTANCE, PR_SENSITIVITY),
         false},
        {"empty AND", b.List(RES_AND, {}), true},
        {"empty OR", b.List(RES_OR, {}), false},
        {"AND of true and false", b.List(RES_AND, {b.Exist(PR_ENTRYID), b.Exist(PR_BODY)}), false},
        {"OR of true and false", b.List(RES_OR, {b.Exist(PR_BODY), b.Exist(PR_ENTRYID)}), true},
        {"NOT", b.Not(b.Exist(PR_BODY)), true},
        {"comment without restriction", comment, true},
    };
    // ASSERT stops the test as soon as any tree fails validation, so EvaluateRestriction never
    // runs on a tree the validator refuses.
    for (const Case& c : cases) {
        ASSERT_EQ(ValidateRestriction(&c.res), S_OK) << c.name;
        EXPECT_EQ(EvaluateRestriction(c.res, row.data(), static_cast<ULONG>(row.size())),
                  c.expected)
            << c.name;
    }
}

// Regular expressions, and narrow and Unicode strings compared with each
// other in every kind of test.
TEST(RestrictionTest, RegularExpressionsAndBothStringWidths)
{
    Builder b;
    Values& v = b.v;
    // Unicode forms of narrow tags. The row deliberately mixes widths: a narrow subject, a Unicode
    // display name, a narrow lowercase body and a Unicode multi-valued category list.
    constexpr ULONG kSubjectW = CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNICODE);
    constexpr ULONG kNameW = CHANGE_PROP_TYPE(PR_DISPLAY_NAME, PT_UNICODE);
    constexpr ULONG kCategoriesW = CHANGE_PROP_TYPE(kCategories, PT_MV_UNICODE);
    // The cases expect the narrow byte \xE9 to match U+00E9 in either direction, and to match
    // U+00C9 when case is ignored.
    std::vector<SPropValue> row = {v.Str(PR_SUBJECT, "Re: Budget 2024 caf\xE9"),
                                   v.WStr(kNameW, u"Budget 2024 caf\u00E9"),
                                   v.Str(PR_BODY, "re: budget 2024 caf\xE9"),
                                   v.MvWStr(kCategoriesW, {u"Work", u"Finan\u00E7e"})};
    struct Case {
        const char* name;
        SRestriction res;
        bool expected;
    } cases[] = {
        {"expression matches anywhere", b.Prop(RELOP_RE, v.Str(PR_SUBJECT, "Budget [0-9]{4}")),
         true},
        {"anchored expression", b.Prop(RELOP_RE, v.Str(PR_SUBJECT, "^Budget")), false},
        {"expression is case-sensitive", b.Prop(RELOP_RE, v.Str(PR_SUBJECT, "budget")), false},
        {"expression with its own flag", b.Prop(RELOP_RE, v.Str(PR_SUBJECT, "(?i)^re: BUDGET")),
         true},
        {"expression over a non-ASCII letter", b.Prop(RELOP_RE, v.WStr(kSubjectW, u"caf.$")), true},
        {"expression on a missing property", b.Prop(RELOP_RE, v.Str(PR_COMMENT, ".*")), false},
        {"expression on a multi-valued property",
         b.Prop(RELOP_RE, v.WStr(kCategoriesW & ~MV_FLAG, u"^Fin.n.e$")), true},
        {"Unicode value against a narrow column",
         b.Prop(RELOP_EQ, v.WStr(kSubjectW, u"re: budget 2024 caf\u00C9")), true},
        {"narrow value against a Unicode column",
         b.Prop(RELOP_EQ, v.Str(PR_DISPLAY_NAME, "Budget 2024 caf\xE9")), true},
        {"narrow value ordered against a Unicode column",
         b.Prop(RELOP_LT, v.Str(PR_DISPLAY_NAME, "Budget 2025")), true},
        {"narrow content in a Unicode column",
         b.Content(FL_SUBSTRING, v.Str(PR_DISPLAY_NAME, "2024 caf\xE9")), true},
        {"Unicode content in a narrow column",
         b.Content(FL_SUBSTRING | FL_IGNORECASE, v.WStr(kSubjectW, u"BUDGET")), true},
        {"narrow value in a Unicode multi-valued column",
         b.Prop(RELOP_EQ, v.Str(kCategories & ~MV_FLAG, "Finan\xE7"
                                                        "e")),
         true},
        {"narrow and Unicode columns compared",
         b.CompareProps(RELOP_EQ, PR_BODY, CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNICODE)), true},
        {"narrow and Unicode columns ordered", b.CompareProps(RELOP_GT, PR_SUBJECT, kNameW), true},
        {"column matched by expression of another", b.CompareProps(RELOP_RE, PR_SUBJECT, kNameW),
         true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ValidateRestriction(&c.res), S_OK) << c.name;
        EXPECT_EQ(EvaluateRestriction(c.res, row.data(), static_cast<ULONG>(row.size())),
                  c.expected)
            << c.name;
    }
    // A pattern that does not compile is a malformed parameter, while RELOP_RE applied to a
    // non-string value is refused as too complex.
    SRestriction broken = b.Prop(RELOP_RE, v.Str(PR_SUBJECT, "(unclosed"));
    EXPECT_EQ(ValidateRestriction(&broken), MAPI_E_INVALID_PARAMETER);
    SRestriction notText = b.Prop(RELOP_RE, v.Long(PR_IMPORTANCE, 1));
    EXPECT_EQ(ValidateRestriction(&notText), MAPI_E_TOO_COMPLEX);
}

TEST(RestrictionTest, SubRestrictionAsksTheCaller)
{
    Builder b;
    SRestriction inner = b.Exist(PR_EMAIL_ADDRESS);
    SRestriction sub{RES_SUBRESTRICTION, {}};
    // The first field is the tag of the sub-object table; the evaluator passes it to the callback
    // as kind.
    sub.res.resSub = {PR_MESSAGE_RECIPIENTS, &inner};
    ULONG asked = 0;
    // The callback decides the whole sub-restriction. This one records which table was asked for
    // and accepts only an existence test.
    auto yes = [&](ULONG kind, const SRestriction& r) {
        asked = kind;
        return r.rt == RES_EXIST;
    };
    // The row is empty (null, 0), so the true result can only have come from the callback.
    EXPECT_TRUE(EvaluateRestriction(sub, nullptr, 0, yes));
    EXPECT_EQ(asked, PR_MESSAGE_RECIPIENTS);
    // Without a callback a sub-restriction evaluates to false.
    EXPECT_FALSE(EvaluateRestriction(sub, nullptr, 0));
}

TEST(RestrictionTest, BadTreesAreRefused)
{
    Builder b;
    SRestriction noValue{RES_PROPERTY, {}};
    noValue.res.resProperty = {RELOP_EQ, PR_SUBJECT, nullptr};
    // 17 is outside the known relational operators, so the node is malformed rather than
    // unsupported.
    SRestriction badOp = b.Prop(17, b.v.Long(PR_IMPORTANCE, 1));
    // An unknown restriction type is reported as too complex, which is a different error from a
    // malformed node of a known type.
    SRestriction unknown{99, {}};
    SRestriction noList{RES_AND, {}};
    // A non-zero count with a null child array.
    noList.res.resAnd = {3, nullptr};
    // The child pointer is left zero-initialised.
    SRestriction noChild{RES_NOT, {}};
    EXPECT_EQ(ValidateRestriction(nullptr), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(ValidateRestriction(&noValue), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(ValidateRestriction(&badOp), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(ValidateRestriction(&unknown), MAPI_E_TOO_COMPLEX);
    EXPECT_EQ(ValidateRestriction(&noList), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(ValidateRestriction(&noChild), MAPI_E_INVALID_PARAMETER);
    // Comparing a long column with a string column is refused as too complex.
    SRestriction mixed = b.CompareProps(RELOP_EQ, PR_IMPORTANCE, PR_SUBJECT);
    EXPECT_EQ(ValidateRestriction(&mixed), MAPI_E_TOO_COMPLEX);
    // A chain of NOTs deeper than the limit.
    std::vector<SRestriction> chain(kMaxRestrictionDepth + 2, SRestriction{RES_NOT, {}});
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        chain[i].res.resNot.lpRes = &chain[i + 1];
    // Assigning over the last element keeps its address, so the pointer from the NOT above it
    // still reaches the leaf.
    chain.back() = b.Exist(PR_SUBJECT);
    EXPECT_EQ(ValidateRestriction(&chain[0]), MAPI_E_TOO_COMPLEX);
}

TEST(RestrictionTest, CopyIsDeepAndOneChain)
{
    Builder b;
    SRestriction tree =
        b.List(RES_AND, {b.Not(b.Content(FL_SUBSTRING, b.v.Str(PR_SUBJECT, "spam"))),
                         b.Prop(RELOP_GE, b.v.Long(PR_IMPORTANCE, 1))});
    // The copy must add exactly one live allocation chain, so all of its nodes and values share
    // one root buffer and the single MAPIFreeBuffer at the end releases them.
    size_t chains = LiveAllocationChains();
    LPSRestriction copy = nullptr;
    ASSERT_EQ(CopyRestriction(&tree, &copy), S_OK);
    EXPECT_EQ(LiveAllocationChains(), chains + 1);
    // Clearing the Builder frees every child and value of the original tree; evaluating the copy
    // afterwards shows it does not point into them.
    b.lists.clear();  // the original's nodes are gone
    b.values.clear();
    Values v;
    // "hello" contains no "spam" and importance 1 >= 1, so the AND holds. In the second row the
    // substring matches, so the NOT and therefore the AND fail.
    std::vector<SPropValue> ham = {v.Str(PR_SUBJECT, "hello"), v.Long(PR_IMPORTANCE, 1)};
    std::vector<SPropValue> spam = {v.Str(PR_SUBJECT, "cheap spam"), v.Long(PR_IMPORTANCE, 2)};
    EXPECT_TRUE(EvaluateRestriction(*copy, ham.data(), 2));
    EXPECT_FALSE(EvaluateRestriction(*copy, spam.data(), 2));
    MAPIFreeBuffer(copy);
}

}  // namespace
