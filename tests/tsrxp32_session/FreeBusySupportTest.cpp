// The free/busy provider against tsrx-refserver: what one account
// publishes another reads back, and the ways a request fails.
#include <gtest/gtest.h>

#include "core/ErrorText.h"
#include "core/TzParser.h"
#include "mapi/host/PropUtil.h"
#include "mapi/mmconv/CalendarValues.h"
#include "mapi/tsrxp32/freebusy/FreeBusySupport.h"
#include "mapi/tsrxp32/freebusy/WebFiles.h"
#include "support/AccountSection.h"
#include "support/ServerProcess.h"
#include "support/TestDirs.h"

using namespace tsrx;
using namespace tsrx::mmconv;
using namespace tsrx::test;

namespace {

LONG RT(const char* text)
{
    // One static parser with no zones serves every call. Each string ends in Z, so the empty zone
    // name needs no lookup.
    static const CTzParser noZones;
    uint64_t fileTime = 0;
    // A failure is reported but is not fatal, so a bad string still yields a value and the test
    // goes on.
    EXPECT_EQ(Rfc2445Time2FileTime(text, noZones, "", fileTime), S_OK);
    LONG rtime = -1;
    EXPECT_TRUE(FileTimeToRTime(fileTime, rtime));
    return rtime;
}

FILETIME F(const char* text)
{
    // Going through RT rounds the time to what an RTime can hold, so ranges built here compare
    // equal to the published blocks. The 64-bit value then splits into its low and high 32-bit
    // halves.
    const uint64_t v = RTimeToFileTime(RT(text));
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

class FreeBusySupportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own server in an isolated home; a plain port of zero means the server
        // did not start.
        server_ = std::make_unique<ServerProcess>(home_.Path());
        ASSERT_NE(server_->plain, 0);
        alice_ = Logon("fb-alice", "alice", "tsrx-demo-password", aliceSection_);
        bob_ = Logon("fb-bob", "bob", "tsrx-demo-bob", bobSection_);
        ASSERT_TRUE(alice_ && bob_);
    }
    std::unique_ptr<CImapXP> Logon(const char* profile, const char* account, const char* password,
                                   std::unique_ptr<AccountSection>& section)
    {
        // The last UID byte is the profile's fourth character: 'a' for fb-alice and 'b' for
        // fb-bob, so the two sections differ.
        section = std::make_unique<AccountSection>(
            profile, MAPIUID{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                              static_cast<uint8_t>(profile[3])}});
        section->PointAt("127.0.0.1", server_->plain, account, password);
        auto session = std::make_unique<CImapXP>(host::MemoryRoutines{}, nullptr, 0);
        // EXPECT does not stop the test on a failed connect, so the session is still returned and
        // its error text shows in the failure.
        EXPECT_EQ(session->Connect(section->Get(), IMAP_CONNECT_EVEN_OFFLINE), S_OK)
            << session->ErrorText();
        return session;
    }
    // Publishes blocks as alice for the week of 14 December.
    HRESULT Publish(const std::vector<FBBlock_1>& blocks, const char* from = "20261214T000000Z",
                    const char* to = "20261221T000000Z")
    {
        host::ComPtr<CFreeBusySupport> support(new CFreeBusySupport, false);
        EXPECT_EQ(support->Logon(alice_.get()), S_OK);
        const std::string address = "alice@tsrx.test";
        host::ComPtr<CFreeBusyUpdate> update;
        // On failure nothing was published and update is left untouched.
        HRESULT hr = support->PublishFreeBusyData(1, &address, update.Out());
        if (FAILED(hr)) return hr;
        // Blocks go in before the range. Only SetFBRange's result is returned, so a refused range
        // is what makes Publish fail.
        EXPECT_EQ(update->PublishFB(blocks.data(), static_cast<LONG>(blocks.size())), S_OK);
        return update->SetFBRange(F(from), F(to));
    }
    // What bob reads of `address`: the per-user result and the blocks.
    HRESULT Load(const std::string& address, std::vector<FBBlock_1>& blocks, LONG* range = nullptr)
    {
        blocks.clear();
        host::ComPtr<CFreeBusySupport> support(new CFreeBusySupport, false);
        EXPECT_EQ(support->Logon(bob_.get()), S_OK);
        host::ComPtr<IFreeBusyData> data;
        HRESULT result = S_OK;
        // The call itself succeeds, and the outcome for the one user comes back in result. A
        // failed user must leave data empty.
        EXPECT_EQ(support->LoadFreeBusyData(1, &address, data.Out(), &result), S_OK);
        if (FAILED(result)) {
            EXPECT_FALSE(data);
            return result;
        }
        if (range) {
            // range receives the start and the end of the published period.
            EXPECT_EQ(data->GetFBPublishRange(&range[0], &range[1]), S_OK);
        }
        host::ComPtr<IEnumFBBlock> cursor;
        // The window spans all of 2026 and 2027, which covers every block these tests publish.
        EXPECT_EQ(data->EnumBlocks(cursor.Out(), F("20260101T000000Z"), F("20280101T000000Z")),
                  S_OK);
        FBBlock_1 got[16];
        LONG n = 0;
        // S_FALSE says fewer than the 16 asked for came back, so the cursor ran dry in one call; n
        // holds how many came.
        EXPECT_EQ(cursor->Next(16, got, &n), S_FALSE);
        blocks.assign(got, got + n);
        return result;
    }

    IsolatedHome home_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<AccountSection> aliceSection_, bobSection_;
    std::unique_ptr<CImapXP> alice_, bob_;
};

TEST_F(FreeBusySupportTest, WhatOneAccountPublishesAnotherReadsBack)
{
    const LONG h9 = RT("20261214T090000Z"), h10 = RT("20261214T100000Z"),
               h11 = RT("20261214T110000Z");
    // Handed in out of order, with a free block and one that overlaps.
    ASSERT_EQ(Publish({{RT("20261215T000000Z"), RT("20261216T000000Z"), fbOutOfOffice},
                       {h10, h11, fbTentative},
                       {h9, h10, fbBusy},
                       {RT("20261214T093000Z"), h11, fbBusy},
                       {RT("20261214T120000Z"), RT("20261214T130000Z"), fbFree}}),
              S_OK)
        << alice_->ErrorText();
    // Both the full address and the bare account name find alice's publication.
    for (const std::string address : {"alice@tsrx.test", "alice"}) {
        std::vector<FBBlock_1> blocks;
        LONG range[2] = {};
        ASSERT_EQ(Load(address, blocks, range), S_OK) << address;
        // The blocks come back sorted by start, and the free block is gone. The busy block from
        // 09:30 to 11:00 overlaps both of its neighbours and does not appear on its own, while
        // 10:00 to 11:00 stays tentative.
        EXPECT_EQ(blocks, (std::vector<FBBlock_1>{
                              {h9, h10, fbBusy},
                              {h10, h11, fbTentative},
                              {RT("20261215T000000Z"), RT("20261216T000000Z"), fbOutOfOffice}}))
            << address;
        // The range is exactly the from and to given to Publish.
        EXPECT_EQ(range[0], RT("20261214T000000Z"));
        EXPECT_EQ(range[1], RT("20261221T000000Z"));
    }

    // Publishing again replaces; a refused range leaves the last one.
    ASSERT_EQ(Publish({{h9, h11, fbOutOfOffice}}, "20261214T000000Z", "20261215T000000Z"), S_OK);
    // From after to is refused with E_FAIL, even though PublishFB had already accepted the busy
    // block.
    EXPECT_EQ(Publish({{h9, h10, fbBusy}}, "20261215T000000Z", "20261214T000000Z"), E_FAIL);
    std::vector<FBBlock_1> blocks;
    ASSERT_EQ(Load("alice", blocks), S_OK);
    // Only the out-of-office block of the last accepted publication remains; the refused one left
    // no trace.
    EXPECT_EQ(blocks, (std::vector<FBBlock_1>{{h9, h11, fbOutOfOffice}}));
}

TEST_F(FreeBusySupportTest, RequestsTheProviderCannotServeFailClearly)
{
    std::vector<FBBlock_1> blocks;
    // Nothing published: the server's words reach the caller.
    EXPECT_EQ(Load("bob@tsrx.test", blocks), MAPI_E_EXTENDED_ERROR);
    EXPECT_EQ(bob_->ErrorText(), "No such web file");
    // A published file that is no free/busy text.
    ASSERT_EQ(PutWebFile(*alice_, "freebusy.vfb", "hello"), S_OK);
    EXPECT_EQ(Load("alice", blocks), E_FAIL);
    // A name that uses .. to reach another user's path is refused as an invalid parameter.
    EXPECT_EQ(Load("alice/../bob", blocks), MAPI_E_INVALID_PARAMETER);

    host::ComPtr<CFreeBusySupport> support(new CFreeBusySupport, false);
    const std::string two[] = {"alice", "bob"};
    IFreeBusyData* data[2] = {};
    HRESULT results[2] = {};
    // Not logged on.
    EXPECT_EQ(support->LoadFreeBusyData(1, two, data, results), S_OK);
    EXPECT_EQ(results[0], MAPI_E_NOT_INITIALIZED);
    host::ComPtr<CFreeBusyUpdate> update;
    EXPECT_EQ(support->PublishFreeBusyData(1, two, update.Out()), MAPI_E_NOT_INITIALIZED);
    // Two users at once are not served.
    ASSERT_EQ(support->Logon(bob_.get()), S_OK);
    // Asking for two users fails the call, marks every user with the same code and returns no
    // data.
    EXPECT_EQ(support->LoadFreeBusyData(2, two, data, results), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(results[0], MAPI_E_NO_SUPPORT);
    EXPECT_EQ(results[1], MAPI_E_NO_SUPPORT);
    EXPECT_FALSE(data[0] || data[1]);
    EXPECT_EQ(support->PlaceHolder(), E_NOTIMPL);
}

TEST_F(FreeBusySupportTest, WebFilesTravelWholeAndRefusalsLeaveTheSessionUsable)
{
    // Large enough to arrive in several reads; every byte value but NUL.
    std::string text;
    // Bytes run from 1 to 255 and repeat: i = 0 gives 1, i = 254 gives 255 and i = 255 gives 1
    // again, until there are 200000 bytes.
    for (size_t i = 0; text.size() < 200000; ++i)
        text += static_cast<char>(1 + i % 255);
    ASSERT_EQ(PutWebFile(*alice_, "big.bin", text), S_OK) << alice_->ErrorText();
    std::string back;
    // The ~alice/ prefix lets bob read a file in alice's area.
    ASSERT_EQ(GetWebFile(*bob_, "~alice/big.bin", back), S_OK) << bob_->ErrorText();
    EXPECT_EQ(back, text);

    // Another's file cannot be written; the session goes on.
    EXPECT_EQ(PutWebFile(*bob_, "~alice/big.bin", "x"), MAPI_E_EXTENDED_ERROR);
    EXPECT_EQ(bob_->ErrorText(), "Only the owner stores web files");
    // After the refusal the session can still read, and the file is unchanged.
    EXPECT_EQ(GetWebFile(*bob_, "~alice/big.bin", back), S_OK);
    EXPECT_EQ(back, text);
    EXPECT_EQ(GetWebFile(*bob_, "~nobody/freebusy.vfb", back), MAPI_E_EXTENDED_ERROR);
    // back held the big text before this call; a failed read empties it.
    EXPECT_TRUE(back.empty());
}

TEST_F(FreeBusySupportTest, RemovingThePublicationFindsNothingLaterAndNeedsNoFile)
{
    ASSERT_EQ(Publish({{RT("20261214T090000Z"), RT("20261214T100000Z"), fbBusy}}), S_OK);
    ASSERT_EQ(PutWebFile(*alice_, "other.txt", "kept"), S_OK);
    // Deleting the free/busy file takes the publication away.
    EXPECT_EQ(DeleteWebFile(*alice_, kFreeBusyFileName), S_OK) << alice_->ErrorText();
    std::vector<FBBlock_1> blocks;
    // After that, a read fails the same way as when nothing was ever published.
    EXPECT_EQ(Load("alice", blocks), MAPI_E_EXTENDED_ERROR);
    // Nothing left to remove still counts as removed; other files stay.
    EXPECT_EQ(DeleteWebFile(*alice_, kFreeBusyFileName), S_OK) << alice_->ErrorText();
    std::string data;
    EXPECT_EQ(GetWebFile(*alice_, "other.txt", data), S_OK);
    EXPECT_EQ(data, "kept");
    // Another's file is refused, and stays.
    EXPECT_EQ(DeleteWebFile(*bob_, "~alice/other.txt"), MAPI_E_EXTENDED_ERROR);
    // The owner check guards deletion too, and bob's session gets the server's text.
    EXPECT_EQ(bob_->ErrorText(), "Only the owner deletes web files");
    // The refused delete left the file in place.
    EXPECT_EQ(GetWebFile(*bob_, "~alice/other.txt", data), S_OK);
}

}  // namespace

namespace {

SBinary Bin(const std::string& bytes)
{
    // The SBinary points into the string's own bytes without copying them, so the string must
    // outlive it and stay unchanged. The const_cast only matches the field's type.
    return SBinary{static_cast<ULONG>(bytes.size()),
                   reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()))};
}

TEST_F(FreeBusySupportTest, UsersNamedByEntryIdentifiersAreLookedUp)
{
    const LONG h9 = RT("20261214T090000Z"), h10 = RT("20261214T100000Z");
    const std::string aliceOneOff =
        host::MakeOneOffEntryId("Alice", "SMTP", "alice@tsrx.test", true, false);
    const std::string bobOneOff =
        host::MakeOneOffEntryId("Bob", "SMTP", "bob@tsrx.test", false, true);
    const std::string noAddress = host::MakeOneOffEntryId("Nobody", "SMTP", "", false, false);
    // Four zero bytes and 21 characters make 25. The length is passed explicitly because the
    // leading NULs would otherwise end the string at once.
    const std::string directory("\x00\x00\x00\x00directory-id-of-alice", 25);
    // In the same way, 4 zero bytes plus the 8 characters of other-id make 12.
    const std::string unknown = std::string("\x00\x00\x00\x00other-id", 12);

    // Alice publishes as the user her own one-off identifier names.
    host::ComPtr<CFreeBusySupport> publisher(new CFreeBusySupport, false);
    ASSERT_EQ(publisher->Logon(alice_.get()), S_OK);
    host::ComPtr<CFreeBusyUpdate> update;
    const SBinary aliceId = Bin(aliceOneOff);
    // Alice's one-off identifier carries her address, so it names her without any lookup.
    ASSERT_EQ(publisher->PublishFreeBusyData(1, &aliceId, update.Out()), S_OK);
    const FBBlock_1 block{h9, h10, fbBusy};
    ASSERT_EQ(update->PublishFB(&block, 1), S_OK);
    ASSERT_EQ(update->SetFBRange(F("20261214T000000Z"), F("20261215T000000Z")), S_OK);

    host::ComPtr<CFreeBusySupport> reader(new CFreeBusySupport, false);
    ASSERT_EQ(reader->Logon(bob_.get()), S_OK);
    int asked = 0;
    // The lookup counts its calls and knows only the directory identifier, which it maps to alice;
    // anything else comes back not found.
    reader->SetAddressBook([&](const SBinary& id, std::string& address) -> HRESULT {
        ++asked;
        if (std::string(reinterpret_cast<const char*>(id.lpb), id.cb) ==
            std::string(directory.data(), directory.size())) {
            address = "alice";
            return S_OK;
        }
        return MAPI_E_NOT_FOUND;
    });
    // Each case gives the identifier, the per-user result it should produce and how often the
    // lookup should run.
    struct Case {
        const char* what;
        std::string id;
        HRESULT result;
        int asks;  // of the address book
    };
    // One-offs resolve by themselves and never ask. A one-off with no address and an empty
    // identifier are refused without asking. The unknown directory identifier asks once and passes
    // the lookup's MAPI_E_NOT_FOUND through. Bob's one-off resolves but finds no file.
    const Case cases[] = {
        {"one-off of alice", aliceOneOff, S_OK, 0},
        {"directory entry of alice", directory, S_OK, 1},
        {"one-off of bob, who published nothing", bobOneOff, MAPI_E_EXTENDED_ERROR, 0},
        {"one-off without an address", noAddress, MAPI_E_INVALID_ENTRYID, 0},
        {"entry the address book does not know", unknown, MAPI_E_NOT_FOUND, 1},
        {"empty identifier", "", MAPI_E_INVALID_ENTRYID, 0},
    };
    for (const Case& c : cases) {
        asked = 0;
        const SBinary id = Bin(c.id);
        host::ComPtr<IFreeBusyData> data;
        HRESULT result = S_OK;
        ASSERT_EQ(reader->LoadFreeBusyData(1, &id, data.Out(), &result), S_OK) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(asked, c.asks) << c.what;
        // Data comes back exactly when the expected result is a success.
        EXPECT_EQ(bool(data), SUCCEEDED(c.result)) << c.what;
        if (!data) continue;
        host::ComPtr<IEnumFBBlock> cursor;
        ASSERT_EQ(data->EnumBlocks(cursor.Out(), F("20261214T000000Z"), F("20261215T000000Z")),
                  S_OK);
        FBBlock_1 got[4];
        LONG n = 0;
        EXPECT_EQ(cursor->Next(4, got, &n), S_FALSE);
        // Both successful cases read alice's single busy block.
        EXPECT_EQ(std::vector<FBBlock_1>(got, got + n), std::vector<FBBlock_1>{block}) << c.what;
    }

    // Without an address book only one-off identifiers name users; two
    // users at once are still not served.
    host::ComPtr<CFreeBusySupport> plain(new CFreeBusySupport, false);
    ASSERT_EQ(plain->Logon(bob_.get()), S_OK);
    const SBinary ids[] = {Bin(directory), Bin(aliceOneOff)};
    IFreeBusyData* data[2] = {};
    HRESULT results[2] = {};
    EXPECT_EQ(plain->LoadFreeBusyData(1, ids, data, results), S_OK);
    // With no lookup set, an identifier that is not a one-off is reported as unknown.
    EXPECT_EQ(results[0], MAPI_E_UNKNOWN_ENTRYID);
    EXPECT_EQ(plain->LoadFreeBusyData(2, ids, data, results), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(results[1], MAPI_E_NO_SUPPORT);
    // update still held the object from alice's earlier publish, and the failed call leaves it
    // empty.
    EXPECT_EQ(plain->PublishFreeBusyData(1, ids, update.Out()), MAPI_E_UNKNOWN_ENTRYID);
    EXPECT_FALSE(update);
}

}  // namespace
