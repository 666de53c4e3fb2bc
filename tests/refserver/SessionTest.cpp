// Login, state checks, bad input and TLS of the reference server.
#include "ServerFixture.h"
#include "core/Base64.h"
#include "core/Md5.h"
#include "platform/TlsCertificate.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

// Before login, SELECT is refused with NO. A wrong password and an unknown user get the same
// AUTHENTICATIONFAILED answer.
TEST_F(ServerTest, LoginAcceptsTheRightPasswordOnly)
{
    RawClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_NE(client.ReadLine().find("* OK [CAPABILITY IMAP4rev1"), std::string::npos);
    auto caps = client.Command("a1", "CAPABILITY");
    EXPECT_TRUE(Contains(caps, "AUTH=CRAM-MD5"));
    EXPECT_TRUE(Contains(caps, "LITERAL+"));
    EXPECT_NE(client.Command("a2", "SELECT INBOX").back().find("a2 NO"), std::string::npos);
    EXPECT_NE(client.Command("a3", "LOGIN alice wrong").back().find("a3 NO [AUTHENTICATIONFAILED]"),
              std::string::npos);
    EXPECT_NE(client.Command("a4", "LOGIN nobody alice-secret")
                  .back()
                  .find("a4 NO [AUTHENTICATIONFAILED]"),
              std::string::npos);
    // The password as a non-synchronising literal, as the connector sends it.
    client.SendRaw("a5 LOGIN \"alice\" {12+}\r\nalice-secret\r\n");
    // {12+} announces exactly the 12 octets of "alice-secret". The + means the server sends no
    // continuation line before reading them.
    EXPECT_EQ(client.ReadUntilTag("a5").back(), "a5 OK LOGIN completed");
    auto logout = client.Command("a6", "LOGOUT");
    EXPECT_TRUE(Contains(logout, "* BYE"));
    EXPECT_EQ(logout.back(), "a6 OK completed");
}

TEST_F(ServerTest, CramMd5AndPlain)
{
    RawClient client;
    ASSERT_TRUE(client.Connect(port_));
    client.ReadLine();
    // The challenge follows "+ " in base64 and decodes to text starting with '<'. The answer is
    // base64 of the user, a space, and the lowercase hex HMAC-MD5 of the challenge keyed by the
    // password. A wrong key gives NO.
    client.SendRaw("c1 AUTHENTICATE CRAM-MD5\r\n");
    std::string challenge = client.ReadLine();
    ASSERT_EQ(challenge.rfind("+ ", 0), 0u);
    std::string decoded = Base64Decode(challenge.substr(2));
    EXPECT_EQ(decoded.front(), '<');
    client.SendRaw(Base64Encode("bob " + HexLower(HmacMd5("wrong", decoded))) + "\r\n");
    EXPECT_NE(client.ReadUntilTag("c1").back().find("c1 NO"), std::string::npos);

    client.SendRaw("c2 AUTHENTICATE CRAM-MD5\r\n");
    // A fresh challenge is read for the second attempt, because the answer must be computed from
    // that exchange's own challenge.
    decoded = Base64Decode(client.ReadLine().substr(2));
    client.SendRaw(Base64Encode("bob " + HexLower(HmacMd5("bob-secret", decoded))) + "\r\n");
    EXPECT_EQ(client.ReadUntilTag("c2").back(), "c2 OK AUTHENTICATE completed");

    RawClient plain;
    ASSERT_TRUE(plain.Connect(port_));
    plain.ReadLine();
    // PLAIN sends an empty authorization name, the user and the password, separated by NUL bytes.
    // The length is given explicitly because of the embedded NULs: 1+5+1+12 = 19.
    EXPECT_EQ(plain
                  .Command("p1", "AUTHENTICATE PLAIN " +
                                     Base64Encode(std::string("\0alice\0alice-secret", 19)))
                  .back(),
              "p1 OK AUTHENTICATE completed");
}

TEST_F(ServerTest, BadInputGetsBadAnswersNotACrash)
{
    auto client = LoggedIn("alice", "alice-secret");
    // Each entry is malformed, incomplete or misplaced, like FETCH with no mailbox selected. Each
    // must end in a tagged BAD or NO.
    const char* bad[] = {"NOSUCHCOMMAND",         "SELECT",
                         "SELECT \"unterminated", "UID FETCH x:y (FLAGS)",
                         "STATUS INBOX (BOGUS)",  "LIST \"\"",
                         "FETCH 1 FLAGS",         "APPEND INBOX (\\Seen) notaliteral",
                         "SELECT INBOX extra"};
    int n = 0;
    for (const char* command : bad) {
        std::string tag = "b" + std::to_string(++n);
        auto lines = client->Command(tag, command);
        ASSERT_FALSE(lines.empty()) << command;
        EXPECT_TRUE(lines.back().rfind(tag + " BAD", 0) == 0 ||
                    lines.back().rfind(tag + " NO", 0) == 0)
            << command << " -> " << lines.back();
    }
    // Still serving afterwards.
    EXPECT_EQ(client->Command("b99", "NOOP").back(), "b99 OK completed");
}

TEST_F(ServerTest, OversizedLineAndLiteralAreRefused)
{
    auto client = LoggedIn("alice", "alice-secret");
    // A literal of 999999999999 octets is refused with BAD before any data is sent.
    client->SendRaw("x1 APPEND INBOX {999999999999}\r\n");
    EXPECT_NE(client->ReadUntilTag("x1").back().find("x1 BAD"), std::string::npos);
    // A line over 70000 characters makes the server answer with an untagged BYE. The test reads a
    // single line instead of waiting for x2's tagged reply.
    client->SendRaw("x2 NOOP " + std::string(70000, 'a') + "\r\n");
    EXPECT_NE(client->ReadLine().find("* BYE"), std::string::npos);
}

class TlsServerTest : public ServerTest {
protected:
    void Configure(refserver::ServerConfig& config) override
    {
        // Creates a self-signed certificate for localhost in the fixture's folder and loads it
        // into tls_. The server is given a pointer, so tls_ is a member that lives as long as the
        // fixture.
        ASSERT_EQ(platform::CreateSelfSignedCertificate("localhost", 2, dir_.File("c.pem"),
                                                        dir_.File("c.key")),
                  S_OK);
        ASSERT_EQ(tls_.Load(dir_.File("c.pem"), dir_.File("c.key")), S_OK);
        config.tls = &tls_;
    }
    platform::CTlsServerContext tls_;
};

TEST_F(TlsServerTest, StartTlsThenLogin)
{
    RawClient client;
    ASSERT_TRUE(client.Connect(port_));
    client.ReadLine();
    EXPECT_EQ(client.Command("t1", "STARTTLS").back(), "t1 OK Begin TLS negotiation now");
    // The client trusts the generated certificate file. After TLS is up, a second STARTTLS is
    // refused with BAD.
    ASSERT_TRUE(client.StartTls({"localhost", dir_.File("c.pem"), ""}));
    EXPECT_EQ(client.Command("t2", "LOGIN alice alice-secret").back(), "t2 OK LOGIN completed");
    EXPECT_NE(client.Command("t3", "STARTTLS").back().find("t3 BAD"), std::string::npos);
}

TEST_F(ServerTest, SessionLevelExtensions)
{
    // Account fields are written straight into the store before login, so the session reads them
    // at login.
    ASSERT_EQ(store_.SetAccountField(alice_.id, "mailTrailer", "-- \r\nSent from Tessaro"), S_OK);
    ASSERT_EQ(store_.SetAccountField(alice_.id, "quotaKb", "1000"), S_OK);
    ASSERT_EQ(store_.SetSetting(alice_.id, "CalendarBox", "Calendar"), S_OK);
    auto client = LoggedIn("alice", "alice-secret");
    auto enable = client->Command("e1", "ENABLE MAPI SYNC 0.1.0");
    EXPECT_TRUE(Contains(enable, "* ENABLED MAPI SYNC"));
    EXPECT_TRUE(Contains(client->Command("e2", "GETMAILTRAILER"), "* MAILTRAILER {"));
    // CLIENTID is accepted with 32 hex characters; "zz" gets BAD.
    EXPECT_EQ(client->Command("e3", "SYNC CLIENTID \"00112233445566778899aabbccddeeff\"").back(),
              "e3 OK SYNC CLIENTID completed");
    EXPECT_NE(client->Command("e4", "SYNC CLIENTID \"zz\"").back().find("e4 BAD"),
              std::string::npos);
    EXPECT_TRUE(Contains(client->Command("e5", "MYRIGHTS \"INBOX\""),
                         "* MYRIGHTS \"INBOX\" lrswipkxteacd"));
    auto quota = client->Command("e6", "GETQUOTAROOT \"INBOX\"");
    // INBOX's quota root is "~alice", showing 0 used of the 1000 set above.
    EXPECT_TRUE(Contains(quota, "* QUOTAROOT \"INBOX\" \"~alice\""));
    EXPECT_TRUE(Contains(quota, "* QUOTA \"~alice\" (STORAGE 0 1000)"));
    auto settings = client->Command(
        "e7", "READCLIENTSETTINGS \"alice\" (CalendarBox RealName UserFrom TrashBox)");
    // An unset TrashBox is reported as an empty string. UserFrom is built from the real name and
    // address, with its quotes escaped.
    EXPECT_TRUE(Contains(
        settings, "* CLIENTSETTINGS (CalendarBox \"Calendar\" RealName \"Alice Example\" UserFrom "
                  "\"\\\"Alice Example\\\" <alice@tsrx.test>\" TrashBox \"\")"))
        << Joined(settings);
    // Reading another account's settings is refused with NO.
    EXPECT_NE(client->Command("e8", "READCLIENTSETTINGS \"bob\" (RealName)").back().find("e8 NO"),
              std::string::npos);
}

}  // namespace
