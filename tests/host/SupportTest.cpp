/*
 * Tests the host's IMAPISupport object and related helpers against a profile set up under an
 * isolated home. SupportTest's SetUp opens a profile, adds one section, builds a session over the
 * profile and creates a store-provider support object for that section. Each test then drives
 * support_ and checks what the session or its objects recorded: profile sections, one-off IDs,
 * subscriptions, status rows, store ID wrapping, submission and non-delivery reports, and the
 * spooler hook. The tests also cover error texts and error objects, and generic message and folder
 * copying between CMemoryFolder instances.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "host/MemoryFolder.h"
#include "host/PropTestValues.h"
#include "mapi/host/ErrorObject.h"
#include "mapi/host/HostSession.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/TableData.h"
#include "support/TestDirs.h"

using namespace tsrx::host;
using tsrx::test::Values;

namespace {

// The profile section that SetUp creates and that the support object is bound to.
constexpr MAPIUID kSection = {{0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
// The provider UID used both as the notification key and inside the inner store entry ID.
constexpr MAPIUID kProvider = {{0xC1, 0xE2, 0xE7, 0xFF, 0xF0, 0x16, 0x49, 0x00, 0x88, 0x81, 0x16,
                                0x91, 0x3E, 0x74, 0x77, 0xC8}};

// A store logon that records what it was asked to open.
class CFakeLogon final : public CUnknown<CFakeLogon, IMSLogon> {
public:
    static bool IsInterface(REFIID iid) { return iid == IID_IMSLogon; }
    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Logoff(ULONG*) override { return S_OK; }
    // The ID bytes are copied into opened so the test can compare them with the unwrapped store
    // ID.
    HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cb, LPENTRYID id, LPCIID, ULONG, ULONG* type,
                                        LPUNKNOWN* out) override
    {
        opened.assign(reinterpret_cast<const char*>(id), cb);
        *type = MAPI_MESSAGE;
        return CreateMemoryMessage(nullptr, reinterpret_cast<LPMESSAGE*>(out));
    }
    HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG,
                                              ULONG*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OpenStatusEntry(LPCIID, ULONG, ULONG*, LPVOID*) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    std::string opened;

private:
    friend class CUnknown<CFakeLogon, IMSLogon>;
    // The destructor is private, with CUnknown as a friend, so the object can only be destroyed
    // through the reference-counted release path.
    ~CFakeLogon() = default;
};

class SupportTest : public ::testing::Test {
protected:
    // The order matters: the section must exist in the profile before the session can create a
    // support object for it.
    void SetUp() override
    {
        std::shared_ptr<CProfile> profile;
        ASSERT_EQ(CProfile::Open("Test", true, profile), S_OK);
        ASSERT_EQ(profile->CreateSection(kSection), S_OK);
        session_ = CHostSession::Create(profile);
        ASSERT_EQ(session_->CreateSupport(kSection, MAPI_STORE_PROVIDER, support_.Out()), S_OK);
    }
    // Declared before session_ and support_, so it is constructed before them and destroyed after
    // them.
    tsrx::test::IsolatedHome home_;
    std::shared_ptr<CHostSession> session_;
    ComPtr<IMAPISupport> support_;
};

TEST_F(SupportTest, MemoryProfileAndUids)
{
    LPALLOCATEBUFFER allocate = nullptr;
    LPALLOCATEMORE more = nullptr;
    LPFREEBUFFER release = nullptr;
    // The allocators must be the global MAPI ones, so buffers returned through support can be
    // released with MAPIFreeBuffer.
    ASSERT_EQ(support_->GetMemAllocRoutines(&allocate, &more, &release), S_OK);
    EXPECT_EQ(allocate, &MAPIAllocateBuffer);
    EXPECT_EQ(release, &MAPIFreeBuffer);

    ComPtr<IProfSect> own;
    // A null UID opens the support object's own section. Reading the property back through
    // kSection shows that both names reach the same section.
    ASSERT_EQ(support_->OpenProfileSection(nullptr, MAPI_MODIFY, own.Out()), S_OK);
    Values v;
    SPropValue account = v.Str(PR_ACCOUNT, "ann");
    ASSERT_EQ(own->SetProps(1, &account, nullptr), S_OK);
    ComPtr<IProfSect> same;
    MAPIUID uid = kSection;
    ASSERT_EQ(support_->OpenProfileSection(&uid, 0, same.Out()), S_OK);
    LPSPropValue read = nullptr;
    ASSERT_EQ(HrGetOneProp(same.Get(), PR_ACCOUNT, &read), S_OK);
    EXPECT_STREQ(read->Value.lpszA, "ann");
    MAPIFreeBuffer(read);

    MAPIUID a{}, b{};
    ASSERT_EQ(support_->NewUID(&a), S_OK);
    ASSERT_EQ(support_->NewUID(&b), S_OK);
    EXPECT_FALSE(a == b);
}

TEST_F(SupportTest, OneOffEntriesInBothWidths)
{
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    char name[] = "Ann", type[] = "SMTP", address[] = "ann@example.com";
    // A narrow one-off ID must parse back with its address intact and the unicode flag clear.
    ASSERT_EQ(support_->CreateOneOff(name, type, address, 0, &cb, &id), S_OK);
    OneOffEntry entry;
    ASSERT_EQ(ParseOneOffEntryId(id, cb, entry), S_OK);
    EXPECT_EQ(entry.address, "ann@example.com");
    EXPECT_FALSE(entry.unicode);
    MAPIFreeBuffer(id);
    char16_t wname[] = u"Zoë", wtype[] = u"SMTP", waddress[] = u"zoe@example.com";
    // With MAPI_UNICODE the strings are passed as UTF-16 cast to LPTSTR. The parsed name is
    // compared with a narrow literal and the unicode flag must be set.
    ASSERT_EQ(support_->CreateOneOff(reinterpret_cast<LPTSTR>(wname),
                                     reinterpret_cast<LPTSTR>(wtype),
                                     reinterpret_cast<LPTSTR>(waddress), MAPI_UNICODE, &cb, &id),
              S_OK);
    ASSERT_EQ(ParseOneOffEntryId(id, cb, entry), S_OK);
    EXPECT_EQ(entry.name, "Zoë");
    EXPECT_TRUE(entry.unicode);
    MAPIFreeBuffer(id);
}

TEST_F(SupportTest, SubscribeAndNotifyByKey)
{
    std::vector<ULONG> seen;
    ComPtr<IMAPIAdviseSink> sink;
    ASSERT_EQ(MakeAdviseSink(
                  [&](ULONG n, const NOTIFICATION* x) {
                      for (ULONG i = 0; i < n; ++i)
                          seen.push_back(x[i].ulEventType);
                  },
                  sink.Out()),
              S_OK);
    // NOTIFKEY is variable-length, so the buffer is sized by CbNewNOTIFKEY for the 16 key bytes.
    std::vector<char> keyBuffer(CbNewNOTIFKEY(16));
    auto* key = reinterpret_cast<NOTIFKEY*>(keyBuffer.data());
    key->cb = 16;
    std::memcpy(key->ab, kProvider.ab, 16);
    ULONG conn = 0;
    ASSERT_EQ(support_->Subscribe(key, fnevExtended, 0, sink.Get(), &conn), S_OK);
    ComPtr<IMAPISupport> other;
    // A second support object of another provider type on the same session notifies, and the first
    // one's subscriber receives the event, so subscriptions are kept per session.
    ASSERT_EQ(session_->CreateSupport(kSection, MAPI_AB_PROVIDER, other.Out()), S_OK);
    NOTIFICATION n{};
    n.ulEventType = fnevExtended;
    n.info.ext.ulEvent = 0x80000000;
    ASSERT_EQ(other->Notify(key, 1, &n, nullptr), S_OK);  // one session, one subscriber list
    EXPECT_EQ(seen, std::vector<ULONG>{fnevExtended});
    // After Unsubscribe the same notification adds nothing to seen.
    ASSERT_EQ(support_->Unsubscribe(conn), S_OK);
    ASSERT_EQ(other->Notify(key, 1, &n, nullptr), S_OK);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SupportTest, StatusRowsReplaceAndMerge)
{
    Values v;
    SPropValue row[] = {v.Long(PR_STATUS_CODE, STATUS_AVAILABLE), v.Str(PR_DISPLAY_NAME, "Tessaro"),
                        v.Str(PR_IDENTITY_DISPLAY, "Ann")};
    ASSERT_EQ(support_->ModifyStatusRow(3, row, 0), S_OK);
    // With STATUSROW_UPDATE the row is merged: the status code is replaced, the PT_NULL entry with
    // the identity display's id removes that column, and the display name is kept.
    SPropValue update[] = {v.Long(PR_STATUS_CODE, STATUS_OFFLINE),
                           SPropValue{PROP_TAG(PT_NULL, PROP_ID(PR_IDENTITY_DISPLAY)), 0, {}}};
    ASSERT_EQ(support_->ModifyStatusRow(2, update, STATUSROW_UPDATE), S_OK);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(session_->GetStatusTable(table.Out()), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SRow& r = rows->aRow[0];
    EXPECT_EQ(PpropFindProp(r.lpProps, r.cValues, PR_STATUS_CODE)->Value.ul, STATUS_OFFLINE);
    EXPECT_STREQ(PpropFindProp(r.lpProps, r.cValues, PR_DISPLAY_NAME)->Value.lpszA, "Tessaro");
    EXPECT_EQ(PpropFindProp(r.lpProps, r.cValues, PR_IDENTITY_DISPLAY), nullptr);
    // The row also gains the resource type, taken from the provider type given to CreateSupport.
    EXPECT_EQ(PpropFindProp(r.lpProps, r.cValues, PR_RESOURCE_TYPE)->Value.ul, MAPI_STORE_PROVIDER);
    FreeProws(rows);
    // Without the flag the row is replaced by just its first property, so the display name
    // disappears.
    ASSERT_EQ(support_->ModifyStatusRow(1, row, 0), S_OK);  // without the flag: replaced
    ASSERT_EQ(HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, &rows), S_OK);
    EXPECT_EQ(PpropFindProp(rows->aRow[0].lpProps, rows->aRow[0].cValues, PR_DISPLAY_NAME),
              nullptr);
    FreeProws(rows);
}

TEST_F(SupportTest, WrappedStoreIdsRouteToTheProvidersLogon)
{
    // 24 bytes: four zero bytes, the 16 provider UID bytes and a null-terminated tail.
    std::string inner(4, '\0');
    inner.append(reinterpret_cast<const char*>(kProvider.ab), 16);
    inner += std::string("ann\0", 4);
    ULONG cb = 0;
    LPENTRYID wrapped = nullptr;
    ASSERT_EQ(support_->WrapStoreEntryID(static_cast<ULONG>(inner.size()),
                                         reinterpret_cast<LPENTRYID>(inner.data()), &cb, &wrapped),
              S_OK);
    // Checks the fixed bytes at offsets 4 to 19 of the wrapper and the 13-byte null-terminated
    // name at offset 22.
    EXPECT_EQ(HexString(reinterpret_cast<BYTE*>(wrapped) + 4, 16),
              "38A1BB1005E5101AA1BB08002B2A56C2");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wrapped) + 22, 13),
              std::string("tsrxpa64.dll\0", 13));
    std::string unwrapped;
    ASSERT_TRUE(UnwrapStoreEntryId(wrapped, cb, unwrapped));
    EXPECT_EQ(unwrapped, inner);
    // Every truncation to fewer than 36 bytes must be refused rather than read past the end.
    for (ULONG cut = 0; cut < 36; ++cut)
        EXPECT_FALSE(UnwrapStoreEntryId(wrapped, cut, unwrapped)) << cut;

    ULONG type = 0;
    ComPtr<IUnknown> opened;
    // No provider has registered this UID yet, so the wrapped ID cannot be routed.
    EXPECT_EQ(support_->OpenEntry(cb, wrapped, nullptr, 0, &type, opened.Out()),
              MAPI_E_UNKNOWN_ENTRYID);
    MAPIUID provider = kProvider;
    // Once the UID is registered and a logon is attached to the section, OpenEntry unwraps the ID
    // and passes the inner 24 bytes to that logon.
    ASSERT_EQ(support_->SetProviderUID(&provider, 0), S_OK);
    auto* logon = new CFakeLogon;
    session_->SetLogon(kSection, logon);
    ASSERT_EQ(support_->OpenEntry(cb, wrapped, nullptr, 0, &type, opened.Out()), S_OK);
    EXPECT_EQ(logon->opened, inner);
    EXPECT_EQ(type, MAPI_MESSAGE);
    // Balances the new above; the test reads logon->opened before dropping its reference.
    logon->Release();
    MAPIFreeBuffer(wrapped);
}

TEST_F(SupportTest, SubmissionHelpersAndNonDeliveryReport)
{
    Values v;
    ComPtr<IMessage> m;
    ASSERT_EQ(CreateMemoryMessage(nullptr, m.Out()), S_OK);
    // 99 is a sentinel for flags; a message with no recipients is refused.
    ULONG flags = 99;
    EXPECT_EQ(support_->PrepareSubmit(m.Get(), &flags), MAPI_E_NO_RECIPIENTS);
    SPropValue subject[] = {v.Str(PR_SUBJECT, "Lunch"), v.Str(PR_MESSAGE_CLASS, "IPM.Note")};
    ASSERT_EQ(m->SetProps(2, subject, nullptr), S_OK);
    SPropValue ann[] = {v.Str(PR_DISPLAY_NAME, "Ann"), v.Long(PR_RECIPIENT_TYPE, MAPI_TO),
                        v.Str(PR_EMAIL_ADDRESS, "ann@example.com")};
    SPropValue bob[] = {v.Str(PR_DISPLAY_NAME, "Bob"),
                        v.Long(PR_RECIPIENT_TYPE, MAPI_TO | MAPI_SUBMITTED),
                        v.Str(PR_EMAIL_ADDRESS, "bob@example.com")};
    SPropValue cat[] = {v.Str(PR_DISPLAY_NAME, "Cat"), v.Long(PR_RECIPIENT_TYPE, MAPI_CC),
                        v.Str(PR_EMAIL_ADDRESS, "cat@example.com")};
    // ADRLIST is variable-length and sized for three entries. Its entries point at the stack
    // arrays above, and the same buffer is reused later with fewer entries.
    std::vector<char> buffer(CbNewADRLIST(3));
    auto* list = reinterpret_cast<ADRLIST*>(buffer.data());
    list->cEntries = 3;
    list->aEntries[0] = {0, 3, ann};
    list->aEntries[1] = {0, 3, bob};
    list->aEntries[2] = {0, 3, cat};
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);
    ASSERT_EQ(support_->PrepareSubmit(m.Get(), &flags), S_OK);
    ASSERT_EQ(support_->ExpandRecips(m.Get(), &flags), S_OK);
    LPSPropValue to = nullptr;
    ASSERT_EQ(HrGetOneProp(m.Get(), PR_DISPLAY_TO, &to), S_OK);
    // Only the two TO recipients appear, joined by "; "; the CC recipient is left out, and the
    // submitted flag on the second does not exclude it.
    EXPECT_STREQ(to->Value.lpszA, "Ann; Bob");
    MAPIFreeBuffer(to);

    // Ann was refused, Cat delivered: the report names Ann only.
    SPropValue annFailed[] = {ann[0], ann[2], v.Str(PR_REPORT_TEXT, "550 no such user"),
                              v.Time(PR_REPORT_TIME, 1)};
    SPropValue catDone[] = {cat[0], cat[2], v.Time(PR_DELIVER_TIME, 1)};
    list->cEntries = 2;
    list->aEntries[0] = {0, 4, annFailed};
    list->aEntries[1] = {0, 3, catDone};
    ASSERT_EQ(support_->StatusRecips(m.Get(), list), S_OK);
    // The session keeps every report it generates. Exactly one is expected, with class "REPORT."
    // plus the original class plus ".NDR", the failure text, one recipient row, and the original
    // message as attachment 0.
    auto reports = session_->Reports();
    ASSERT_EQ(reports.size(), 1u);
    IMessage* report = reports[0].Get();
    LPSPropValue value = nullptr;
    ASSERT_EQ(HrGetOneProp(report, PR_MESSAGE_CLASS, &value), S_OK);
    EXPECT_STREQ(value->Value.lpszA, "REPORT.IPM.Note.NDR");
    MAPIFreeBuffer(value);
    ASSERT_EQ(HrGetOneProp(report, PR_REPORT_TEXT, &value), S_OK);
    EXPECT_STREQ(value->Value.lpszA, "550 no such user");
    MAPIFreeBuffer(value);
    ComPtr<IMAPITable> recipients;
    ASSERT_EQ(report->GetRecipientTable(0, recipients.Out()), S_OK);
    ULONG count = 0;
    ASSERT_EQ(recipients->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<IAttach> original;
    ASSERT_EQ(report->OpenAttach(0, nullptr, 0, original.Out()), S_OK);
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(original->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unknown.Out()), S_OK);
    ASSERT_EQ(HrGetOneProp(static_cast<IMessage*>(unknown.Get()), PR_SUBJECT, &value), S_OK);
    EXPECT_STREQ(value->Value.lpszA, "Lunch");
    MAPIFreeBuffer(value);

    // All delivered: no report.
    list->cEntries = 1;
    list->aEntries[0] = {0, 3, catDone};
    ASSERT_EQ(support_->StatusRecips(m.Get(), list), S_OK);
    EXPECT_EQ(session_->Reports().size(), 1u);
}

TEST_F(SupportTest, SpoolerNotifyReachesTheHook)
{
    ULONG got = 0;
    // The hook receives the flags passed to SpoolerNotify unchanged.
    session_->Hooks().spoolerNotify = [&](ULONG flags, LPVOID) {
        got = flags;
        return S_OK;
    };
    ASSERT_EQ(support_->SpoolerNotify(NOTIFY_SENTDEFERRED, nullptr), S_OK);
    EXPECT_EQ(got, NOTIFY_SENTDEFERRED);
}

TEST(ErrorObjectTest, TextsByCode)
{
    // Known codes map to fixed texts, Win32 codes map to system error strings, and unknown codes
    // fall back to a message with the code in lowercase hex.
    struct Case {
        HRESULT code;
        std::string text;
    } cases[] = {
        {MAPI_E_NO_SUPPORT, "The requested functionality is not supported."},
        {MAPI_E_NOT_FOUND, "The requested information could not be found."},
        {MAPI_E_OBJECT_CHANGED,
         "The object has been modifed before the requested operation or deleted by another user."},
        {MAPI_E_UNCONFIGURED, "Unconfigured."},
        {MAPI_E_NOT_ENOUGH_DISK, "No space left on device"},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "No such file or directory"},
        {MakeHResult(0x80040999), "Unexpected error occured: 0x80040999"},
        {MakeHResult(0x8007FFFF), "Unexpected error occured: 0x8007ffff"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MapiErrorText(c.code), c.text) << std::hex << c.code;
    // Only the start of this message is fixed, so it is checked as a prefix with rfind(..., 0) ==
    // 0.
    EXPECT_EQ(MapiErrorText(MAPI_E_VERSION).rfind("Your system configuration was updated.", 0), 0u);
}

TEST(ErrorObjectTest, OneAllocationInEitherWidth)
{
    // An error object, including both of its strings, must be one allocation in either width, and
    // freeing both objects returns the count to where it started.
    size_t chains = LiveAllocationChains();
    LPMAPIERROR err = nullptr;
    ASSERT_EQ(BuildMapiError(MAPI_E_CORRUPT_DATA, 0, &err), S_OK);
    EXPECT_EQ(LiveAllocationChains(), chains + 1);
    EXPECT_EQ(err->ulVersion, 0u);
    EXPECT_EQ(err->ulLowLevelError, 0u);
    EXPECT_STREQ(err->lpszComponent, "Tessaro Pro Connector");
    EXPECT_STREQ(err->lpszError, "Object data is corrupted.");
    MAPIFreeBuffer(err);
    ASSERT_EQ(BuildMapiError(MAPI_E_CORRUPT_DATA, MAPI_UNICODE, &err), S_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(err->lpszComponent)),
              u"Tessaro Pro Connector");
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(err->lpszError)),
              u"Object data is corrupted.");
    MAPIFreeBuffer(err);
    EXPECT_EQ(LiveAllocationChains(), chains);
}

}  // namespace

namespace {

using tsrx::test::CMemoryFolder;

// Sets the subject from the caller's string through lpszA. Callers ignore the returned pointer
// because the folder keeps the message in messages.
ComPtr<IMessage> AddMessage(CMemoryFolder& folder, const char* subject)
{
    ComPtr<IMessage> m;
    EXPECT_EQ(folder.CreateMessage(nullptr, 0, m.Out()), S_OK);
    SPropValue v{PR_SUBJECT, 0, {}};
    v.Value.lpszA = const_cast<char*>(subject);
    EXPECT_EQ(m->SetProps(1, &v, nullptr), S_OK);
    return m;
}

// A multiset, because copies can repeat subjects; messages without a subject are skipped.
std::multiset<std::string> Subjects(CMemoryFolder& folder)
{
    std::multiset<std::string> subjects;
    for (auto& [id, m] : folder.messages) {
        LPSPropValue v = nullptr;
        if (SUCCEEDED(HrGetOneProp(m.Get(), PR_SUBJECT, &v))) subjects.insert(v->Value.lpszA);
        MAPIFreeBuffer(v);
    }
    return subjects;
}

TEST_F(SupportTest, GenericCopyAndMoveOfMessages)
{
    auto source = ComPtr<CMemoryFolder>::Attach(new CMemoryFolder("Inbox"));
    auto target = ComPtr<CMemoryFolder>::Attach(new CMemoryFolder("Archive"));
    AddMessage(*source.Get(), "one");
    AddMessage(*source.Get(), "two");
    // The IDs are copied into strings first because SBinary needs a mutable byte pointer, and map
    // keys are const. ids is not resized afterwards, so the pointers in bins stay valid.
    std::vector<std::string> ids;
    for (auto& [id, m] : source->messages)
        ids.push_back(id);
    std::vector<SBinary> bins;
    for (std::string& id : ids)
        bins.push_back(SBinary{static_cast<ULONG>(id.size()), reinterpret_cast<BYTE*>(id.data())});
    SBinaryArray list{static_cast<ULONG>(bins.size()), bins.data()};
    // A plain copy fills the target and leaves both source messages in place; MESSAGE_MOVE then
    // empties the source and brings the target to 4.
    ASSERT_EQ(support_->CopyMessages(&IID_IMAPIFolder, source.Get(), &list, &IID_IMAPIFolder,
                                     target.Get(), 0, nullptr, 0),
              S_OK);
    EXPECT_EQ(Subjects(*target.Get()), (std::multiset<std::string>{"one", "two"}));
    EXPECT_EQ(source->messages.size(), 2u);
    ASSERT_EQ(support_->CopyMessages(&IID_IMAPIFolder, source.Get(), &list, &IID_IMAPIFolder,
                                     target.Get(), 0, nullptr, MESSAGE_MOVE),
              S_OK);
    EXPECT_TRUE(source->messages.empty());
    EXPECT_EQ(target->messages.size(), 4u);
    // Identifiers that no longer exist: partial completion, not failure.
    EXPECT_EQ(support_->CopyMessages(&IID_IMAPIFolder, source.Get(), &list, &IID_IMAPIFolder,
                                     target.Get(), 0, nullptr, 0),
              MAPI_W_PARTIAL_COMPLETION);
}

TEST_F(SupportTest, GenericCopyAndMoveOfFolders)
{
    auto root = ComPtr<CMemoryFolder>::Attach(new CMemoryFolder("root"));
    auto target = ComPtr<CMemoryFolder>::Attach(new CMemoryFolder("target"));
    LPMAPIFOLDER created = nullptr;
    // Builds root/Projects/Old with one message in each of the two subfolders.
    ASSERT_EQ(root->CreateFolder(1, const_cast<char*>("Projects"), nullptr, nullptr, 0, &created),
              S_OK);
    // CreateFolder on a CMemoryFolder returns a CMemoryFolder, so the down-cast gives access to
    // its messages and Id.
    auto* projects = static_cast<CMemoryFolder*>(created);
    AddMessage(*projects, "plan");
    LPMAPIFOLDER deeper = nullptr;
    ASSERT_EQ(projects->CreateFolder(1, const_cast<char*>("Old"), nullptr, nullptr, 0, &deeper),
              S_OK);
    AddMessage(*static_cast<CMemoryFolder*>(deeper), "ancient");
    deeper->Release();
    // The folder's Id string is used directly as its entry ID bytes.
    std::string id = projects->Id();
    auto* eid = reinterpret_cast<LPENTRYID>(id.data());

    // COPY_SUBFOLDERS copies recursively, so the copy must contain both the message and the nested
    // folder with its own message.
    ASSERT_EQ(support_->CopyFolder(&IID_IMAPIFolder, root.Get(), static_cast<ULONG>(id.size()), eid,
                                   &IID_IMAPIFolder, target.Get(), nullptr, 0, nullptr,
                                   COPY_SUBFOLDERS),
              S_OK);
    ASSERT_EQ(target->folders.size(), 1u);
    CMemoryFolder& copy = *target->folders.begin()->second.Get();
    LPSPropValue name = nullptr;
    ASSERT_EQ(HrGetOneProp(&copy, PR_DISPLAY_NAME, &name), S_OK);
    EXPECT_STREQ(name->Value.lpszA, "Projects");
    MAPIFreeBuffer(name);
    EXPECT_EQ(Subjects(copy), std::multiset<std::string>{"plan"});
    ASSERT_EQ(copy.folders.size(), 1u);
    EXPECT_EQ(Subjects(*copy.folders.begin()->second.Get()), std::multiset<std::string>{"ancient"});
    EXPECT_EQ(root->folders.size(), 1u);  // a copy leaves the source

    // Onto itself: refused. A move renames and removes the source.
    EXPECT_EQ(support_->CopyFolder(&IID_IMAPIFolder, root.Get(), static_cast<ULONG>(id.size()), eid,
                                   &IID_IMAPIFolder, projects, nullptr, 0, nullptr, 0),
              MAPI_E_FOLDER_CYCLE);
    // Moving with a new name removes the folder from root and adds a second child to target
    // alongside the earlier copy.
    ASSERT_EQ(support_->CopyFolder(&IID_IMAPIFolder, root.Get(), static_cast<ULONG>(id.size()), eid,
                                   &IID_IMAPIFolder, target.Get(), const_cast<char*>("Moved"), 0,
                                   nullptr, FOLDER_MOVE),
              S_OK);
    EXPECT_TRUE(root->folders.empty());
    EXPECT_EQ(target->folders.size(), 2u);
    created->Release();
}

}  // namespace
