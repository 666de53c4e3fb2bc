/*
 * Drives CProfile and the IProfSect sections it hands out against real files inside an
 * IsolatedHome, with the "Work" profile created fresh in SetUp for every test. Values are written
 * through one profile object, and a second object is then opened on the same name without create,
 * so each check reads what actually reached disk rather than what one object caches. Plain values
 * are checked in Path(), secure ones in the separate SecretsPath() file and its permissions. Other
 * tests cover the password fallbacks (prompt or credential command) and the refusal of bad names,
 * read-only writes and damaged file text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/ErrorText.h"
#include "host/PropTestValues.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/Profile.h"
#include "mapi/host/PropUtil.h"
#include "platform/Files.h"
#include "support/RecordingInterface.h"
#include "support/TestDirs.h"

using namespace tsrx::host;
using tsrx::test::Values;

namespace {

constexpr MAPIUID kStore = {{0xC1, 0xE2, 0xE7, 0xFF, 0xF0, 0x16, 0x49, 0x00, 0x88, 0x81, 0x16, 0x91,
                             0x3E, 0x74, 0x77, 0xC8}};
constexpr MAPIUID kOther = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

class ProfileTest : public ::testing::Test {
protected:
    // Only SetUp passes true to create the profile; every later Open passes false and so needs the
    // file SetUp made ("Absent" shows that a missing name gives MAPI_E_NOT_FOUND).
    void SetUp() override { ASSERT_EQ(CProfile::Open("Work", true, profile_), S_OK); }

    // EXPECT rather than ASSERT is used here because ASSERT cannot appear in a function that
    // returns a value; on failure the section comes back null and the caller fails when it uses
    // it.
    ComPtr<IProfSect> Section(const MAPIUID& uid, bool modify)
    {
        ComPtr<IProfSect> section;
        EXPECT_EQ(profile_->OpenSection(uid, modify, section.Out()), S_OK);
        return section;
    }
    // Reads kPasswordTag through HrGetOneProp and returns its 8-bit text, or an empty string when
    // the get fails; the optional result lets a test tell a cancelled prompt from a refused
    // secrets file or a failed command.
    static std::string Password(IProfSect* section, HRESULT* result = nullptr)
    {
        LPSPropValue v = nullptr;
        HRESULT hr = HrGetOneProp(section, kPasswordTag, &v);
        if (result) *result = hr;
        std::string s = SUCCEEDED(hr) ? v->Value.lpszA : "";
        MAPIFreeBuffer(v);
        return s;
    }
    std::string FileText(const std::string& path)
    {
        std::string text;
        EXPECT_EQ(tsrx::platform::ReadWholeFile(path, text), S_OK);
        return text;
    }

    // Declared before profile_, so members are destroyed in reverse order and the profile is
    // released while the isolated home still exists; List returning only "Work" depends on each
    // test starting in its own home.
    tsrx::test::IsolatedHome home_;
    std::shared_ptr<CProfile> profile_;
};

// Round-trips one value of seven different types. On disk each tag is written as eight hex digits,
// id then type, so id 0x6608 with PT_STRING8 (0x001E) becomes "6608001E", and a section header
// carries the 16 UID bytes in hex.
TEST_F(ProfileTest, SectionsPersistInAReadableFile)
{
    Values v;
    ComPtr<IProfSect> section = Section(kStore, true);
    // The display name holds a semicolon, quotes and a newline, and the multi-valued string holds
    // a semicolon, an empty element and a backslash, so the file format must escape these for the
    // reread to match.
    std::vector<SPropValue> props = {
        v.Str(PROP_TAG(PT_STRING8, 0x6608), "imap.example.com"),
        v.Long(PROP_TAG(PT_LONG, 0x66A4), 993),
        v.Bool(PROP_TAG(PT_BOOLEAN, 0x66A5), 1),
        v.Bin(PR_SERVICE_EXTRA_UIDS, std::string(16, '\x5A')),
        v.WStr(PR_DISPLAY_NAME, u"Jürgen; \"work\"\nline"),
        v.MvStr(PROP_TAG(PT_MV_STRING8, 0x6650), {"a;b", "", "c\\d"}),
        v.Time(PROP_TAG(PT_SYSTIME, 0x6651), 0x01D9'0000'0000'0001ull)};
    ASSERT_EQ(section->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr), S_OK);
    std::string text = FileText(profile_->Path());
    // The whole file text is streamed on failure so the actual line layout can be seen.
    EXPECT_NE(text.find("6608001E=imap.example.com\n"), std::string::npos) << text;
    EXPECT_NE(text.find("66A40003=993\n"), std::string::npos);
    EXPECT_NE(text.find("[Section C1E2E7FFF0164900888116913E7477C8]"), std::string::npos);

    std::shared_ptr<CProfile> again;
    ASSERT_EQ(CProfile::Open("Work", false, again), S_OK);
    ComPtr<IProfSect> reread;
    ASSERT_EQ(again->OpenSection(kStore, false, reread.Out()), S_OK);
    ULONG count = 0;
    LPSPropValue values = nullptr;
    LPSPropTagArray tags = nullptr;
    // The tags are asked for in the same order as props, which is what lets values[i] be compared
    // with props[i] below.
    ASSERT_EQ(
        NewTagArray({props[0].ulPropTag, props[1].ulPropTag, props[2].ulPropTag, props[3].ulPropTag,
                     props[4].ulPropTag, props[5].ulPropTag, props[6].ulPropTag},
                    &tags),
        S_OK);
    ASSERT_EQ(reread->GetProps(tags, 0, &count, &values), S_OK);
    for (ULONG i = 0; i < count; ++i)
        EXPECT_EQ(LPropCompareProp(&values[i], &props[i]), 0) << std::hex << props[i].ulPropTag;
    MAPIFreeBuffer(values);
    MAPIFreeBuffer(tags);
    std::vector<std::string> names;
    // The isolated home holds one profile, so List must return exactly the name SetUp created.
    ASSERT_EQ(CProfile::List(names), S_OK);
    EXPECT_EQ(names, std::vector<std::string>{"Work"});
}

// Password and account name are set together, but only the password must stay out of the readable
// file; the secrets file holds it as "tag=value" and must be private to its owner.
TEST_F(ProfileTest, SecureValuesGoToAPrivateSecretsFile)
{
    Values v;
    ComPtr<IProfSect> section = Section(kStore, true);
    SPropValue secret[] = {v.Str(kPasswordTag, "s3cret!"), v.Str(kAccountNameTag, "ann")};
    ASSERT_EQ(section->SetProps(2, secret, nullptr), S_OK);
    EXPECT_EQ(FileText(profile_->Path()).find("s3cret"), std::string::npos);
    EXPECT_NE(FileText(profile_->SecretsPath()).find("67F8001E=s3cret!"), std::string::npos);
    unsigned mode = 0;
    ASSERT_EQ(tsrx::platform::FileMode(profile_->SecretsPath(), mode), S_OK);
    // Only the permission bits are kept, so the file type bits do not matter; 0600 is owner read
    // and write only.
    EXPECT_EQ(mode & 0777, 0600u);

    std::shared_ptr<CProfile> again;
    ASSERT_EQ(CProfile::Open("Work", false, again), S_OK);
    ComPtr<IProfSect> reread;
    ASSERT_EQ(again->OpenSection(kStore, false, reread.Out()), S_OK);
    EXPECT_EQ(Password(reread.Get()), "s3cret!");
    // Listing all values does not reveal it.
    ULONG count = 0;
    LPSPropValue all = nullptr;
    // A null tag array asks for every value in the section; the password can be read by its own
    // tag but must not appear in this full listing.
    ASSERT_EQ(reread->GetProps(nullptr, 0, &count, &all), S_OK);
    EXPECT_EQ(PpropFindProp(all, count, kPasswordTag), nullptr);
    MAPIFreeBuffer(all);
}

// Each logon sets values that rarely change: the same values again leave
// both files as they are, other values replace them.
TEST_F(ProfileTest, SettingTheValuesItHoldsWritesNoFile)
{
    Values v;
    ComPtr<IProfSect> section = Section(kStore, true);
    SPropValue first[] = {v.Str(PROP_TAG(PT_STRING8, 0x6608), "imap.example.com"),
                          v.Str(kPasswordTag, "s3cret!")};
    ASSERT_EQ(section->SetProps(2, first, nullptr), S_OK);
    // A rewritten file is detected by a changed inode number, so an inode that stays the same
    // means the file was left as it was.
    auto inode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
    };
    const ino_t plain = inode(profile_->Path()), secrets = inode(profile_->SecretsPath());
    // Setting the same two values again through the same section must write neither file.
    ASSERT_EQ(section->SetProps(2, first, nullptr), S_OK);
    // A profile opened afresh knows the files as they are on disk.
    std::shared_ptr<CProfile> again;
    ASSERT_EQ(CProfile::Open("Work", false, again), S_OK);
    ComPtr<IProfSect> other;
    ASSERT_EQ(again->OpenSection(kStore, true, other.Out()), S_OK);
    // The second profile object starts from the files, so an unchanged inode here shows the values
    // are compared with what was loaded from disk, not only with what the first object holds in
    // memory.
    ASSERT_EQ(other->SetProps(2, first, nullptr), S_OK);
    EXPECT_EQ(inode(profile_->Path()), plain);
    EXPECT_EQ(inode(profile_->SecretsPath()), secrets);

    SPropValue changed[] = {v.Str(PROP_TAG(PT_STRING8, 0x6608), "mail.example.com"),
                            v.Str(kPasswordTag, "n3w!")};
    // Changing both values through the original section must rewrite both files, seen as new
    // inodes and new contents.
    ASSERT_EQ(section->SetProps(2, changed, nullptr), S_OK);
    EXPECT_NE(inode(profile_->Path()), plain);
    EXPECT_NE(inode(profile_->SecretsPath()), secrets);
    EXPECT_NE(FileText(profile_->Path()).find("6608001E=mail.example.com\n"), std::string::npos);
    EXPECT_NE(FileText(profile_->SecretsPath()).find("67F8001E=n3w!"), std::string::npos);
}

// Each mode gives group or other users some access (0640 group read, 0604 other read, 0660 group
// read and write). With any of them the password read fails with MAPI_E_NO_ACCESS, the error text
// suggests "chmod 600", and a new write of the secret is refused too.
TEST_F(ProfileTest, ReadableSecretsFileIsRefused)
{
    Values v;
    ComPtr<IProfSect> section = Section(kStore, true);
    SPropValue secret = v.Str(kPasswordTag, "s3cret!");
    ASSERT_EQ(section->SetProps(1, &secret, nullptr), S_OK);
    // chmod runs on a file that already exists, because the password set before the loop created
    // it.
    for (unsigned mode : {0640u, 0604u, 0660u}) {
        ASSERT_EQ(::chmod(profile_->SecretsPath().c_str(), mode), 0);
        std::shared_ptr<CProfile> again;
        ASSERT_EQ(CProfile::Open("Work", false, again), S_OK);
        ComPtr<IProfSect> reread;
        ASSERT_EQ(again->OpenSection(kStore, true, reread.Out()), S_OK);
        HRESULT hr = S_OK;
        EXPECT_EQ(Password(reread.Get(), &hr), "");
        EXPECT_EQ(hr, MAPI_E_NO_ACCESS) << std::oct << mode;
        EXPECT_NE(tsrx::ErrorText().find("chmod 600"), std::string::npos) << tsrx::ErrorText();
        // Nor is a new secret written beside it.
        EXPECT_EQ(reread->SetProps(1, &secret, nullptr), MAPI_E_NO_ACCESS);
    }
}

// The kOther section has an account and server name but no stored password, so a read falls back
// to asking. The RecordingInterface records each prompt and answers from its passwords queue.
// Later profiles with a credential command must use the command's output instead.
TEST_F(ProfileTest, PasswordFromCommandOrPrompt)
{
    Values v;
    ComPtr<IProfSect> section = Section(kOther, true);
    SPropValue names[] = {v.Str(kAccountNameTag, "bob"), v.Str(kServerNameTag, "mail.example.org")};
    ASSERT_EQ(section->SetProps(2, names, nullptr), S_OK);

    tsrx::test::RecordingInterface ui;
    HRESULT hr = S_OK;
    // The passwords queue is still empty here, so the prompt is answered as cancelled and the read
    // reports MAPI_E_USER_CANCEL.
    EXPECT_EQ(Password(section.Get(), &hr), "");  // the prompt was cancelled
    EXPECT_EQ(hr, MAPI_E_USER_CANCEL);
    ASSERT_EQ(ui.prompts.size(), 1u);
    // The prompt is given the server name from the section.
    EXPECT_EQ(ui.prompts[0], "mail.example.org");
    ui.passwords.push_back("typed");
    EXPECT_EQ(Password(section.Get()), "typed");
    EXPECT_EQ(Password(section.Get()), "typed");  // asked once per process
    // Two prompts in all: the cancelled one and the one that returned "typed"; the repeated read
    // asked nothing.
    EXPECT_EQ(ui.prompts.size(), 2u);
    EXPECT_FALSE(tsrx::platform::FileExists(profile_->SecretsPath()));  // never written

    std::shared_ptr<CProfile> fresh;
    ASSERT_EQ(CProfile::Open("Work", false, fresh), S_OK);
    // The command prints two lines; only the first line becomes the password.
    ASSERT_EQ(fresh->SetCredentialCommand("printf 'from-helper\\nsecond line'"), S_OK);
    ComPtr<IProfSect> viaCommand;
    ASSERT_EQ(fresh->OpenSection(kOther, false, viaCommand.Out()), S_OK);
    // The command's answer is used even though "typed" was entered earlier in this process.
    EXPECT_EQ(Password(viaCommand.Get()), "from-helper");
    EXPECT_EQ(ui.prompts.size(), 2u);

    std::shared_ptr<CProfile> failing;
    ASSERT_EQ(CProfile::Open("Work", false, failing), S_OK);
    // The command exits with a non-zero status, which turns into MAPI_E_LOGON_FAILED with an empty
    // password.
    ASSERT_EQ(failing->SetCredentialCommand("exit 3"), S_OK);
    ComPtr<IProfSect> viaFailure;
    ASSERT_EQ(failing->OpenSection(kOther, false, viaFailure.Out()), S_OK);
    EXPECT_EQ(Password(viaFailure.Get(), &hr), "");
    EXPECT_EQ(hr, MAPI_E_LOGON_FAILED);
}

// Covers the refusals: a write through a section opened without modify, a read-only open of a
// section that does not exist, a profile name with "..", a profile that does not exist, and
// profile files whose text cannot be parsed.
TEST_F(ProfileTest, ReadOnlySectionsAndBadFiles)
{
    Values v;
    // Opening kStore with modify creates the section, so the read-only open below finds it; the
    // returned pointer is not needed.
    Section(kStore, true);
    ComPtr<IProfSect> readOnly = Section(kStore, false);
    SPropValue value = v.Long(PR_RESOURCE_FLAGS, 0);
    EXPECT_EQ(readOnly->SetProps(1, &value, nullptr), MAPI_E_NO_ACCESS);
    ComPtr<IProfSect> missing;
    EXPECT_EQ(profile_->OpenSection(kOther, false, missing.Out()), MAPI_E_NOT_FOUND);

    std::shared_ptr<CProfile> p;
    EXPECT_EQ(CProfile::Open("../escape", true, p), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(CProfile::Open("Absent", false, p), MAPI_E_NOT_FOUND);
    // Each text is damaged in one way: a section UID that is too short, a long value that is not a
    // number, a tag that is not hex, a value before any section header, and a value under the type
    // word 100B.
    const char* damaged[] = {"[Section 1234]\n",
                             "[Section C1E2E7FFF0164900888116913E7477C8]\n66A40003=many\n",
                             "[Section C1E2E7FFF0164900888116913E7477C8]\nXYZ=1\n", "Unknown=1\n",
                             "[Section C1E2E7FFF0164900888116913E7477C8]\n66A5100B=true\n"};
    for (const char* text : damaged) {
        // Each damaged text replaces the profile file and must make Open fail with
        // MAPI_E_CORRUPT_DATA.
        ASSERT_EQ(tsrx::platform::WriteFileAtomic(profile_->Path(), text), S_OK);
        EXPECT_EQ(CProfile::Open("Work", false, p), MAPI_E_CORRUPT_DATA) << text;
    }
    // A tag with a NUL in it is no tag.
    std::string nul = std::string("[Section C1E2E7FFF0164900888116913E7477C8]\n") +
                      std::string("\0\0\x7F\xFF\x0E\x8F\x8A\xFA=993\n", 13);
    ASSERT_EQ(tsrx::platform::WriteFileAtomic(profile_->Path(), nul), S_OK);
    EXPECT_EQ(CProfile::Open("Work", false, p), MAPI_E_CORRUPT_DATA);
}

}  // namespace
