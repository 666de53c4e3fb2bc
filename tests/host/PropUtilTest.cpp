/*
 * Checks the MAPI property helpers: finding a value by tag, relational, three-way and containment
 * comparisons, value sizes, duplicating and copying value arrays, and relocating them to offsets
 * and back. The relocation tests build a flat block with ScCountProps and ScCopyProps, turn its
 * pointers into offsets with ScRelocProps, then damage the block in specific ways that the checked
 * RelocFromOffsetsChecked must refuse. The file ends with one-off entry identifiers and the hex
 * conversion helpers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/PropTestValues.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"

using tsrx::test::Values;

namespace {

// Shifting kTag left by 16 gives a tag with a zero type for the builders that set their own; Long
// keeps its tag, so its uses add PT_LONG explicitly.
constexpr ULONG kTag = 0x6700;  // an id; each value sets its type

// A tag matches only when its type matches too, unless it carries PT_UNSPECIFIED. The count limits
// the search, and a null array finds nothing.
TEST(PropUtilTest, FindMatchesTypeUnlessUnspecified)
{
    Values v;
    SPropValue props[] = {v.Long(PR_MESSAGE_FLAGS, 1), v.Str(PR_SUBJECT, "hi"),
                          v.Long(PR_IMPORTANCE, 2)};
    EXPECT_EQ(PpropFindProp(props, 3, PR_SUBJECT), &props[1]);
    EXPECT_EQ(PpropFindProp(props, 3, CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNSPECIFIED)), &props[1]);
    EXPECT_EQ(PpropFindProp(props, 3, CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNICODE)), nullptr);
    EXPECT_EQ(PpropFindProp(props, 2, PR_IMPORTANCE), nullptr);  // beyond the count
    EXPECT_EQ(PpropFindProp(nullptr, 3, PR_SUBJECT), nullptr);
}

// Booleans 1 and 2 compare equal because both are true. RELOP_RE is never true for longs. Strings
// compare without case, 8-bit ones with high bytes included. Binary compares byte by byte with
// case kept, and a shorter prefix sorts first. Multi-valued values compare element by element
// before their counts.
TEST(PropUtilTest, CompareFollowsTheRelationalOperators)
{
    Values v;
    ULONG t = PROP_TAG(PT_LONG, kTag);
    struct Case {
        SPropValue a;
        ULONG relop;
        SPropValue b;
        BOOL expected;
    } cases[] = {
        {v.Long(t, 1), RELOP_LT, v.Long(t, 2), TRUE},
        {v.Long(t, -1), RELOP_GT, v.Long(t, 2), FALSE},
        {v.Long(t, 2), RELOP_LE, v.Long(t, 2), TRUE},
        {v.Long(t, 2), RELOP_GE, v.Long(t, 3), FALSE},
        {v.Long(t, 2), RELOP_NE, v.Long(t, 2), FALSE},
        {v.Long(t, 2), RELOP_RE, v.Long(t, 2), FALSE},
        {v.Bool(PROP_TAG(PT_BOOLEAN, kTag), 1), RELOP_EQ, v.Bool(PROP_TAG(PT_BOOLEAN, kTag), 2),
         TRUE},
        {v.I8(PROP_TAG(PT_I8, kTag), -5), RELOP_LT, v.I8(PROP_TAG(PT_I8, kTag), 1LL << 40), TRUE},
        {v.Double(PROP_TAG(PT_DOUBLE, kTag), 0.5), RELOP_GT,
         v.Double(PROP_TAG(PT_DOUBLE, kTag), 0.25), TRUE},
        // The high word of a time decides before the low one.
        {v.Time(PROP_TAG(PT_SYSTIME, kTag), 0x1'00000000), RELOP_GT,
         v.Time(PROP_TAG(PT_SYSTIME, kTag), 0xFFFFFFFF), TRUE},
        {v.Str(kTag << 16, "Hello"), RELOP_EQ, v.Str(kTag << 16, "hELLO"), TRUE},
        {v.Str(kTag << 16, "abc"), RELOP_LT, v.Str(kTag << 16, "ABD"), TRUE},
        {v.Str(kTag << 16, "\xC4rger"), RELOP_EQ, v.Str(kTag << 16, "\xE4RGER"), TRUE},
        {v.WStr(kTag << 16, u"Ärger"), RELOP_EQ, v.WStr(kTag << 16, u"äRGER"), TRUE},
        {v.WStr(kTag << 16, u"Жук"), RELOP_EQ, v.WStr(kTag << 16, u"жУК"), TRUE},
        {v.WStr(kTag << 16, u"ab"), RELOP_LT, v.WStr(kTag << 16, u"abc"), TRUE},
        {v.Bin(kTag << 16, "ab"), RELOP_LT, v.Bin(kTag << 16, "abc"), TRUE},
        {v.Bin(kTag << 16, "b"), RELOP_GT, v.Bin(kTag << 16, "abc"), TRUE},
        {v.Bin(kTag << 16, "AB"), RELOP_EQ, v.Bin(kTag << 16, "ab"), FALSE},
        {v.Guid(kTag << 16, GUID{1, 2, 3, {}}), RELOP_EQ, v.Guid(kTag << 16, GUID{1, 2, 3, {}}),
         TRUE},
        {v.MvLong(kTag << 16, {1, 2}), RELOP_LT, v.MvLong(kTag << 16, {1, 2, 3}), TRUE},
        {v.MvLong(kTag << 16, {1, 5}), RELOP_GT, v.MvLong(kTag << 16, {1, 2, 3}), TRUE},
        {v.MvStr(kTag << 16, {"a", "B"}), RELOP_EQ, v.MvStr(kTag << 16, {"A", "b"}), TRUE},
        // Values of different types are never related.
        {v.Long(t, 1), RELOP_NE, v.I8(PROP_TAG(PT_I8, kTag), 2), FALSE},
        {v.Str(kTag << 16, "a"), RELOP_EQ, v.WStr(kTag << 16, u"a"), FALSE},
    };
    // The case index is reported on failure because the SPropValue pairs do not print readably.
    int i = 0;
    for (Case& c : cases) {
        EXPECT_EQ(FPropCompareProp(&c.a, c.relop, &c.b), c.expected) << "case " << i;
        ++i;
    }
}

// "Banana" sits between "apple" and "cherry" only when case is ignored; in plain code-unit order,
// capital B (0x42) would sort before a (0x61). The checks require a negative result exactly when i
// is less than j, and zero only when i equals j.
TEST(PropUtilTest, ThreeWayCompareIsAntisymmetric)
{
    Values v;
    SPropValue ordered[] = {v.WStr(kTag << 16, u"apple"), v.WStr(kTag << 16, u"Banana"),
                            v.WStr(kTag << 16, u"cherry")};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            LONG c = LPropCompareProp(&ordered[i], &ordered[j]);
            EXPECT_EQ(c < 0, i < j) << i << " " << j;
            EXPECT_EQ(c == 0, i == j) << i << " " << j;
        }
}

// FL_SUBSTRING matches anywhere, FL_PREFIX only at the start and FL_FULLSTRING only the whole
// value. FL_IGNORECASE also folds non-ASCII wide letters. An empty pattern is contained in any
// text. Binary never ignores case.
TEST(PropUtilTest, ContainmentHonoursFuzzyLevel)
{
    Values v;
    struct Case {
        SPropValue text;
        SPropValue pattern;
        ULONG fuzzy;
        BOOL expected;
    } cases[] = {
        {v.Str(kTag << 16, "Re: Meeting"), v.Str(kTag << 16, "Meeting"), FL_SUBSTRING, TRUE},
        {v.Str(kTag << 16, "Re: Meeting"), v.Str(kTag << 16, "meeting"), FL_SUBSTRING, FALSE},
        {v.Str(kTag << 16, "Re: Meeting"), v.Str(kTag << 16, "meeting"),
         FL_SUBSTRING | FL_IGNORECASE, TRUE},
        {v.Str(kTag << 16, "Re: Meeting"), v.Str(kTag << 16, "re:"), FL_PREFIX | FL_IGNORECASE,
         TRUE},
        {v.Str(kTag << 16, "Re: Meeting"), v.Str(kTag << 16, "Meeting"), FL_PREFIX, FALSE},
        {v.Str(kTag << 16, "Re: Meeting"), v.Str(kTag << 16, "Re: Meeting"), FL_FULLSTRING, TRUE},
        {v.Str(kTag << 16, "Re: Meeting"), v.Str(kTag << 16, "Re: Meet"), FL_FULLSTRING, FALSE},
        {v.Str(kTag << 16, "short"), v.Str(kTag << 16, "shorter"), FL_SUBSTRING, FALSE},
        {v.Str(kTag << 16, "any"), v.Str(kTag << 16, ""), FL_SUBSTRING, TRUE},
        {v.WStr(kTag << 16, u"Grüße aus Köln"), v.WStr(kTag << 16, u"KÖLN"),
         FL_SUBSTRING | FL_IGNORECASE, TRUE},
        {v.WStr(kTag << 16, u"Grüße aus Köln"), v.WStr(kTag << 16, u"KÖLN"), FL_SUBSTRING, FALSE},
        {v.WStr(kTag << 16, u"Grüße"), v.WStr(kTag << 16, u"grü"), FL_PREFIX | FL_LOOSE, TRUE},
        {v.Bin(kTag << 16, std::string("\x00\x01\x02\x03", 4)),
         v.Bin(kTag << 16, std::string("\x01\x02", 2)), FL_SUBSTRING, TRUE},
        {v.Bin(kTag << 16, "abc"), v.Bin(kTag << 16, "ABC"), FL_FULLSTRING | FL_IGNORECASE, FALSE},
        {v.Bin(kTag << 16, "abc"), v.Bin(kTag << 16, "ab"), FL_PREFIX, TRUE},
        // Mixed widths and other types never contain each other.
        {v.Str(kTag << 16, "abc"), v.WStr(kTag << 16, u"a"), FL_SUBSTRING, FALSE},
        {v.Long(kTag << 16 | PT_LONG, 1), v.Long(kTag << 16 | PT_LONG, 1), FL_FULLSTRING, FALSE},
    };
    int i = 0;
    for (Case& c : cases) {
        EXPECT_EQ(FPropContainsProp(&c.text, &c.pattern, c.fuzzy), c.expected) << "case " << i;
        ++i;
    }
}

// Strings count their terminator: "abc" is 4 bytes narrow and (3 + 1) * 2 = 8 wide. Multi-valued
// strings add the terminated elements, so "a" and "bc" give 2 + 3 = 5. Binary counts only its
// bytes, so "a" and "bc" give 1 + 2 = 3. Three longs give 3 * 4 = 12.
TEST(PropUtilTest, SizeOfValues)
{
    Values v;
    struct Case {
        SPropValue value;
        ULONG expected;
    } cases[] = {
        {v.Long(PROP_TAG(PT_LONG, kTag), 7), 4},
        {v.Bool(PROP_TAG(PT_BOOLEAN, kTag), 1), 2},
        {v.Time(PROP_TAG(PT_SYSTIME, kTag), 1), 8},
        {v.Str(kTag << 16, "abc"), 4},
        {v.WStr(kTag << 16, u"abc"), 8},
        {v.Bin(kTag << 16, "12345"), 5},
        {v.Guid(kTag << 16, GUID{}), 16},
        {v.MvLong(kTag << 16, {1, 2, 3}), 12},
        {v.MvStr(kTag << 16, {"a", "bc"}), 5},
        {v.MvBin(kTag << 16, {"a", "bc"}), 3},
    };
    for (Case& c : cases)
        EXPECT_EQ(UlPropSize(&c.value), c.expected) << std::hex << c.value.ulPropTag;
}

// Every kind of value with out-of-line data, for the copy tests.
std::vector<SPropValue> MixedArray(Values& v)
{
    return {v.Long(PR_MESSAGE_FLAGS, 9),
            v.Str(PR_SUBJECT, "Quarterly report"),
            v.WStr(PR_BODY, u"Body with ümlauts"),
            v.Bin(PR_ENTRYID, std::string("\x00\x01\x02\xFF\x7F", 5)),
            v.Bin(PR_SEARCH_KEY, ""),
            v.Guid(kTag << 16, GUID{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}}),
            v.MvLong(0x6701u << 16, {1, -2, 3}),
            v.MvStr(0x6702u << 16, {"one", "", "three"}),
            v.MvWStr(0x6703u << 16, {u"uno", u"dos"}),
            v.MvBin(0x6704u << 16, {"xy", std::string(300, 'z')}),
            v.Time(PR_CLIENT_SUBMIT_TIME, 0x01D0'0000'1234'5678),
            v.I8(PROP_TAG(PT_I8, 0x6705), -1)};
}

void ExpectSameValues(const SPropValue* a, const SPropValue* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(a[i].ulPropTag, b[i].ulPropTag);
        // LPropCompareProp takes non-const pointers, hence the casts; zero means the values are
        // equal.
        EXPECT_EQ(LPropCompareProp(const_cast<SPropValue*>(&a[i]), const_cast<SPropValue*>(&b[i])),
                  0)
            << std::hex << a[i].ulPropTag;
    }
}

// The duplicate must equal the source value for value, with its own copy of each string. The count
// of live allocation chains must rise by exactly one, so the single MAPIFreeBuffer on the array
// releases everything.
TEST(PropUtilTest, DuplicateIsOneChainIndependentOfTheSource)
{
    Values v;
    std::vector<SPropValue> props = MixedArray(v);
    LPSPropValue dup = nullptr;
    size_t chains = tsrx::host::LiveAllocationChains();
    ASSERT_EQ(ScDupPropset(static_cast<int>(props.size()), props.data(), MAPIAllocateBuffer, &dup),
              S_OK);
    ExpectSameValues(props.data(), dup, props.size());
    EXPECT_NE(dup[1].Value.lpszA, props[1].Value.lpszA);
    EXPECT_EQ(tsrx::host::LiveAllocationChains(), chains + 1);
    MAPIFreeBuffer(dup);
}

TEST(PropUtilTest, CopyRelocateToOffsetsAndBack)
{
    Values v;
    std::vector<SPropValue> props = MixedArray(v);
    int n = static_cast<int>(props.size());
    ULONG cb = 0;
    ASSERT_EQ(ScCountProps(n, props.data(), &cb), S_OK);
    // The block is a vector of uint64_t, rounded up as (cb + 7) / 8 words, so it starts 8-byte
    // aligned; a cb of 13 would give two words.
    std::vector<uint64_t> first((cb + 7) / 8);
    ULONG used = 0;
    ASSERT_EQ(ScCopyProps(n, props.data(), first.data(), &used), S_OK);
    EXPECT_EQ(used, cb);
    auto* copy = reinterpret_cast<SPropValue*>(first.data());
    ExpectSameValues(props.data(), copy, props.size());

    // To offsets, as written to a file; then into another buffer and back.
    ULONG relocated = 0;
    // A null new base turns each pointer into its offset from first.data(); the relocated size
    // must again be cb.
    ASSERT_EQ(ScRelocProps(n, copy, first.data(), nullptr, &relocated), S_OK);
    EXPECT_EQ(relocated, cb);
    std::vector<uint64_t> second(first);
    // Overwriting the old block means any pointer still aimed at it would read the fill pattern,
    // not the original data.
    std::fill(first.begin(), first.end(), 0xDDDDDDDDDDDDDDDDull);  // the old block is gone
    auto* moved = reinterpret_cast<SPropValue*>(second.data());
    // The offsets in the copied block become pointers into second; giving cb lets each offset and
    // length be checked against the block.
    ASSERT_EQ(tsrx::host::RelocFromOffsetsChecked(n, moved, second.data(), cb), S_OK);
    ExpectSameValues(props.data(), moved, props.size());

    // The unchecked form moves pointers the same way.
    std::vector<uint64_t> third(second);
    auto* again = reinterpret_cast<SPropValue*>(third.data());
    // again still points into second, because it was copied from it, and is moved to third's base.
    ASSERT_EQ(ScRelocProps(n, again, second.data(), third.data(), nullptr), S_OK);
    ExpectSameValues(props.data(), again, props.size());
}

// Each damage case starts from a fresh block turned into offsets, then breaks one thing: the
// string offset one past the end, no NUL left after the string's start, an array count far larger
// than the block, or an array shifted by one byte.
TEST(PropUtilTest, CheckedRelocationRefusesBadOffsets)
{
    Values v;
    std::vector<SPropValue> props = {v.Str(PR_SUBJECT, "abc"), v.MvBin(0x6704u << 16, {"xy"})};
    ULONG cb = 0;
    ASSERT_EQ(ScCountProps(2, props.data(), &cb), S_OK);
    struct Damage {
        const char* what;
        void (*apply)(SPropValue* p, ULONG cb, char* base);
    } damages[] = {
        {"offset past the end",
         [](SPropValue* p, ULONG size, char*) {
             p[0].Value.lpszA = reinterpret_cast<char*>(uintptr_t(size) + 1);
         }},
        {"string without terminator",
         [](SPropValue* p, ULONG size, char* base) {
             // Bytes from the string's offset to the end of the block are all set to 'x', so no
             // NUL remains inside the block to end it.
             std::memset(base + reinterpret_cast<uintptr_t>(p[0].Value.lpszA), 'x',
                         size - reinterpret_cast<uintptr_t>(p[0].Value.lpszA));
         }},
        {"binary longer than the block",
         [](SPropValue* p, ULONG, char*) { p[1].Value.MVbin.cValues = 0x7FFFFFFF; }},
        {"misaligned array",
         [](SPropValue* p, ULONG, char*) {
             p[1].Value.MVbin.lpbin =
                 reinterpret_cast<SBinary*>(uintptr_t(p[1].Value.MVbin.lpbin) + 1);
         }},
    };
    for (const Damage& d : damages) {
        std::vector<uint64_t> block((cb + 7) / 8);
        ASSERT_EQ(ScCopyProps(2, props.data(), block.data(), nullptr), S_OK);
        auto* copy = reinterpret_cast<SPropValue*>(block.data());
        ASSERT_EQ(ScRelocProps(2, copy, block.data(), nullptr, nullptr), S_OK);
        d.apply(copy, cb, reinterpret_cast<char*>(block.data()));
        EXPECT_EQ(tsrx::host::RelocFromOffsetsChecked(2, copy, block.data(), cb),
                  MAPI_E_CORRUPT_DATA)
            << d.what;
    }
}

// Each range on its own lies inside the block, but the two claims add up to more bytes than the
// block holds.
TEST(PropUtilTest, CheckedRelocationRefusesSharedBytes)
{
    Values v;
    std::vector<SPropValue> props = {v.Bin(PR_ENTRYID, std::string(600, 'a')),
                                     v.Bin(PR_SEARCH_KEY, "12345678")};
    ULONG cb = 0;
    ASSERT_EQ(ScCountProps(2, props.data(), &cb), S_OK);
    std::vector<uint64_t> block((cb + 7) / 8);
    ASSERT_EQ(ScCopyProps(2, props.data(), block.data(), nullptr), S_OK);
    auto* copy = reinterpret_cast<SPropValue*>(block.data());
    ASSERT_EQ(ScRelocProps(2, copy, block.data(), nullptr, nullptr), S_OK);
    // The second value claims the first one's 600 bytes as well: each lies
    // inside the block, but a copy would need more than the block.
    copy[1].Value.bin = copy[0].Value.bin;
    EXPECT_EQ(tsrx::host::RelocFromOffsetsChecked(2, copy, block.data(), cb), MAPI_E_CORRUPT_DATA);
}

// A shared pointer array would have its entries relocated twice. Placing the second array at
// offset sizeof(SPropValue) puts it over the second SPropValue itself, inside the value array.
TEST(PropUtilTest, CheckedRelocationRefusesPointerArraysMovedTwice)
{
    Values v;
    std::vector<SPropValue> props = {v.MvStr(0x6701u << 16, {"a", "b"}),
                                     v.MvStr(0x6702u << 16, {"c", "d"})};
    struct Damage {
        const char* what;
        void (*apply)(SPropValue* p);
    } damages[] = {
        {"two values share one pointer array",
         [](SPropValue* p) { p[1].Value.MVszA.lppszA = p[0].Value.MVszA.lppszA; }},
        {"a pointer array inside the value array",
         [](SPropValue* p) {
             p[1].Value.MVszA.lppszA = reinterpret_cast<LPSTR*>(uintptr_t(sizeof(SPropValue)));
         }},
    };
    ULONG cb = 0;
    ASSERT_EQ(ScCountProps(2, props.data(), &cb), S_OK);
    for (const Damage& d : damages) {
        std::vector<uint64_t> block((cb + 7) / 8);
        ASSERT_EQ(ScCopyProps(2, props.data(), block.data(), nullptr), S_OK);
        auto* copy = reinterpret_cast<SPropValue*>(block.data());
        ASSERT_EQ(ScRelocProps(2, copy, block.data(), nullptr, nullptr), S_OK);
        d.apply(copy);
        EXPECT_EQ(tsrx::host::RelocFromOffsetsChecked(2, copy, block.data(), cb),
                  MAPI_E_CORRUPT_DATA)
            << d.what;
    }
}

// For both widths, bytes 4 to 19 must match a fixed 16-byte value, byte 22 must be 0x01, and byte
// 23 must be 0x80 for wide strings and 0x00 for narrow ones. Parsing must return all three strings
// and the width.
TEST(PropUtilTest, OneOffEntryIdentifiersRoundTrip)
{
    for (bool unicode : {false, true}) {
        std::string id =
            tsrx::host::MakeOneOffEntryId("Ann Lee", "SMTP", "ann@example.com", unicode, true);
        // The 24-byte check guards the fixed-offset byte reads below.
        ASSERT_GE(id.size(), 24u);
        EXPECT_EQ(tsrx::host::HexString(id.data() + 4, 16), "812B1FA4BEA310199D6E00DD010F5402");
        EXPECT_EQ(static_cast<unsigned char>(id[23]), unicode ? 0x80 : 0x00);
        EXPECT_EQ(static_cast<unsigned char>(id[22]), 0x01);
        tsrx::host::OneOffEntry entry;
        ASSERT_EQ(tsrx::host::ParseOneOffEntryId(id.data(), id.size(), entry), S_OK);
        EXPECT_EQ(entry.name, "Ann Lee");
        EXPECT_EQ(entry.addrType, "SMTP");
        EXPECT_EQ(entry.address, "ann@example.com");
        EXPECT_EQ(entry.unicode, unicode);
        // Every truncation is refused, never read past.
        for (size_t cut = 0; cut < id.size(); ++cut)
            EXPECT_EQ(tsrx::host::ParseOneOffEntryId(id.data(), cut, entry), MAPI_E_INVALID_ENTRYID)
                << cut;
    }
    std::string narrow = tsrx::host::MakeOneOffEntryId("A", "SMTP", "a@b", false, false);
    // Past the 24-byte header, a narrow id holds the name, the address type and the address, each
    // ended by a NUL.
    EXPECT_EQ(narrow.substr(24), std::string("A\0SMTP\0a@b\0", 11));
}

TEST(PropUtilTest, HexHelpers)
{
    const BYTE bytes[] = {0x00, 0xAB, 0x7F};
    // Seven chars hold the six hex digits plus the terminator that HexFromBin writes.
    char text[7];
    HexFromBin(bytes, 3, text);
    EXPECT_STREQ(text, "00AB7F");
    BYTE back[3];
    // Input hex may mix cases, while the output of HexFromBin is upper case.
    EXPECT_TRUE(FBinFromHex("00ab7F", back));
    EXPECT_EQ(std::memcmp(back, bytes, 3), 0);
    // An odd number of digits or a character that is not hex makes FBinFromHex fail.
    EXPECT_FALSE(FBinFromHex("0", back));
    EXPECT_FALSE(FBinFromHex("0g", back));
    std::string decoded;
    EXPECT_TRUE(tsrx::host::HexToBytes("00ab7F", decoded));
    EXPECT_EQ(decoded, std::string("\x00\xAB\x7F", 3));
    // HexToBytes refuses embedded NULs and an odd length.
    EXPECT_FALSE(tsrx::host::HexToBytes(std::string("\0\0", 2), decoded));
    EXPECT_FALSE(tsrx::host::HexToBytes("abc", decoded));
}

}  // namespace
