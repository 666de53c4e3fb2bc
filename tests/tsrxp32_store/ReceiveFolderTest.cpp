/*
 * Checks how a store maps message classes to receive folders. A lookup resolves to the nearest
 * dot-separated ancestor that has a row, or else to the default row. A new setting replaces the
 * row of its class and is still there after reopening. A store opened through OpenStore(0x40) has
 * no rows at all. Lookup wraps GetReceiveFolder: it widens the class to UTF-16 when asked, then
 * copies the returned entry ID and matched class into owned strings before freeing the MAPI
 * buffers.
 */
#include <gtest/gtest.h>

#include "mapi/host/Utf16.h"
#include "tsrxp32_store/StoreFixture.h"

namespace tsrx::test {
namespace {

using ReceiveFolderTest = StoreFixture;

// Result of one lookup. Both strings stay empty when the call hands back no buffer for them.
struct Found {
    HRESULT result = S_OK;
    std::string entryId;
    std::string explicitClass;
};

Found Lookup(IMsgStore* store, const char* cls, bool wide = false)
{
    Found found;
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    LPTSTR matched = nullptr;
    // arg points into wideClass's buffer when wide is set, so wideClass must live until
    // GetReceiveFolder returns.
    std::u16string wideClass = cls ? host::Utf8ToUtf16(cls) : u"";
    // A null class is passed on as null; the cases below expect it to resolve to the default row.
    LPTSTR arg = !cls   ? nullptr
                 : wide ? reinterpret_cast<LPTSTR>(wideClass.data())
                        : const_cast<char*>(cls);
    found.result = store->GetReceiveFolder(arg, wide ? MAPI_UNICODE : 0, &cb, &id, &matched);
    // Copies cb bytes as binary, so zero bytes inside the entry ID are kept.
    if (id) found.entryId.assign(reinterpret_cast<char*>(id), cb);
    // The matched class comes back in the width that was requested: UTF-16 under MAPI_UNICODE,
    // narrow otherwise.
    if (matched)
        found.explicitClass =
            wide ? host::Utf16ToUtf8(reinterpret_cast<char16_t*>(matched)) : matched;
    MAPIFreeBuffer(id);
    MAPIFreeBuffer(matched);
    return found;
}

TEST_F(ReceiveFolderTest, AClassFallsBackToItsParentsAndTheDefault)
{
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    // The "IPM" row names the Inbox. Its 32-byte entry ID is the expected result for every class
    // with no closer row.
    std::string inbox = Lookup(store.get(), "IPM").entryId;
    ASSERT_EQ(inbox.size(), 32u);
    // The finder folder gives a second target that cannot be mistaken for the Inbox.
    std::string finder = StoreBinary(store.get(), PR_FINDER_ENTRYID);
    ASSERT_EQ(store->SetReceiveFolder(const_cast<char*>("IPM.Note.Report"), 0, 32,
                                      reinterpret_cast<LPENTRYID>(finder.data())),
              S_OK);
    struct Case {
        const char* cls;
        bool wide;
        std::string entryId;
        std::string matched;
    };
    // "IPM.Note.Custom" climbs to "IPM". "ipm.note.report.x" matches "IPM.Note.Report" across case
    // and width, and returns the stored spelling. "REPORT.IPM.Note" shares no prefix, so it gets
    // the default row with an empty matched class, as the null class does. "IPM." still resolves
    // to "IPM".
    const Case cases[] = {
        {"IPM.Note.Custom", false, inbox, "IPM"},
        {"IPM.Note.Report", false, finder, "IPM.Note.Report"},
        {"ipm.note.report.x", true, finder, "IPM.Note.Report"},
        {"REPORT.IPM.Note", false, inbox, ""},
        {nullptr, false, inbox, ""},
        {"IPM.", false, inbox, "IPM"},
    };
    for (const Case& c : cases) {
        // Labels failures by class, and gives the null case a printable name.
        SCOPED_TRACE(c.cls ? c.cls : "(none)");
        Found found = Lookup(store.get(), c.cls, c.wide);
        EXPECT_EQ(found.result, S_OK);
        EXPECT_EQ(found.entryId, c.entryId);
        EXPECT_EQ(found.explicitClass, c.matched);
    }
}

TEST_F(ReceiveFolderTest, ASettingReplacesTheRowOfItsClassAndSurvivesReopening)
{
    // finder is declared outside the inner scope so it outlives the first store handle, which is
    // released at the closing brace before the store is reopened.
    std::string finder;
    {
        StorePtr store = OpenStore();
        ASSERT_TRUE(store);
        finder = StoreBinary(store.get(), PR_FINDER_ENTRYID);
        std::u16string wide = u"IPM";
        // Setting "IPM" again, in UTF-16, replaces the existing IPM row, so the table still holds
        // two rows.
        ASSERT_EQ(store->SetReceiveFolder(reinterpret_cast<LPTSTR>(wide.data()), MAPI_UNICODE, 32,
                                          reinterpret_cast<LPENTRYID>(finder.data())),
                  S_OK);
        std::string bad = finder.substr(0, 31);
        // A 31-byte entry ID for the default class is refused, and the table below still shows
        // exactly the default and IPM rows.
        EXPECT_EQ(store->SetReceiveFolder(nullptr, 0, 31, reinterpret_cast<LPENTRYID>(bad.data())),
                  MAPI_E_INVALID_ENTRYID);
    }
    StorePtr store = OpenStore();
    ASSERT_TRUE(store);
    // After reopening, "IPM.Note" falls back to the replaced IPM row, which shows the setting was
    // persisted.
    EXPECT_EQ(Lookup(store.get(), "IPM.Note").entryId, finder);
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(store->GetReceiveFolderTable(0, &table), S_OK);
    LPSRowSet rows = nullptr;
    // Asks for up to ten rows, so any extra row would show up as a count other than two.
    ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 2u) << "one row per class";
    std::vector<std::string> classes;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* cls =
            PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, PR_MESSAGE_CLASS);
        ASSERT_TRUE(cls);
        // The table was requested with flags 0, so classes are read as narrow strings.
        classes.push_back(cls->Value.lpszA);
        const SPropValue* key =
            PpropFindProp(rows->aRow[i].lpProps, rows->aRow[i].cValues, PR_RECORD_KEY);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->Value.bin.cb, 8u);
    }
    // Sorting removes any dependence on row order; the empty default class sorts first.
    std::sort(classes.begin(), classes.end());
    EXPECT_EQ(classes, (std::vector<std::string>{"", "IPM"}));
    FreeProws(rows);
    table->Release();
}

TEST_F(ReceiveFolderTest, ASecondStoreHasNoReceiveFolders)
{
    StorePtr store = OpenStore(0x40);
    ASSERT_TRUE(store);
    // Not even the default fallback applies: the lookup fails with MAPI_E_NOT_FOUND.
    EXPECT_EQ(Lookup(store.get(), "IPM.Note").result, MAPI_E_NOT_FOUND);
}

}  // namespace
}  // namespace tsrx::test
