// Marking the recipients after a submission: delivered, or refused with a
// non-delivery report, and only those this transport handled.
#include "SubmitFixture.h"

using namespace tsrx;
using namespace tsrx::test;

namespace {

class MarkTest : public SubmitFixture, public ::testing::WithParamInterface<const char*> {};

// Four recipients: bob and erin are pending SMTP, carol has address type EX, and dave is already
// responsible, so only indices 0 and 3 may change.
TEST_P(MarkTest, MarksPendingSmtpRecipientsOnly)
{
    const char* errorText = GetParam();
    auto message = Message("alice@tsrx.test", {{"bob@tsrx.test"},
                                               {"/o=org/cn=carol", "EX"},
                                               {"dave@example.org", "SMTP", true},
                                               {"erin@example.org"}});
    FILETIME before = platform::GetSystemTimeAsFileTime();
    ASSERT_EQ(session_->MarkRecipients(message.Get(), support_.Get(), errorText), S_OK);
    FILETIME after = platform::GetSystemTimeAsFileTime();
    auto recipients = Recipients(message.Get());
    ASSERT_EQ(recipients.size(), 4u);
    for (size_t i : {0u, 3u}) {
        const RecipientState& r = recipients[i];
        EXPECT_TRUE(r.responsible) << r.address;
        EXPECT_EQ(r.addressType, "SMTP") << "the rest of the row is kept";
        // A null errorText marks delivery through PR_DELIVER_TIME; a text marks a report through
        // PR_REPORT_TIME and PR_REPORT_TEXT instead, and either time falls between before and
        // after.
        EXPECT_EQ(r.delivered, errorText == nullptr) << r.address;
        EXPECT_EQ(r.reported, errorText != nullptr) << r.address;
        const FILETIME& when = errorText ? r.reportTime : r.deliverTime;
        EXPECT_GE(Ticks(when), Ticks(before));
        EXPECT_LE(Ticks(when), Ticks(after));
        EXPECT_EQ(r.reportText, errorText ? errorText : "");
    }
    for (size_t i : {1u, 2u})
        EXPECT_FALSE(recipients[i].delivered || recipients[i].reported) << recipients[i].address;
    // The EX recipient is not made responsible.
    EXPECT_FALSE(recipients[1].responsible);
    EXPECT_EQ(ReportText(), errorText ? errorText : "");
    if (errorText) {
        // The report goes to the refused recipients.
        host::ComPtr<IMAPITable> table;
        ASSERT_EQ(host_->Reports()[0]->GetRecipientTable(0, table.Out()), S_OK);
        ULONG count = 0;
        ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
        // The single report goes to the two refused recipients, bob and erin.
        EXPECT_EQ(count, 2u);
    }
}

// The null parameter gives the delivered case, and the text gives the refused one.
INSTANTIATE_TEST_SUITE_P(Submit, MarkTest, ::testing::Values(nullptr, "550 Mailbox unavailable"),
                         [](const auto& param) {
                             return std::string(param.param ? "WithErrorText" : "Delivered");
                         });

// The first call makes bob responsible and delivered, so the second finds no pending recipient: no
// report text is set and no report is made.
TEST_F(SubmitFixture, MarkingTwiceChangesNothingMore)
{
    auto message = Message("alice@tsrx.test", {{"bob@tsrx.test"}});
    ASSERT_EQ(session_->MarkRecipients(message.Get(), support_.Get(), nullptr), S_OK);
    ASSERT_EQ(session_->MarkRecipients(message.Get(), support_.Get(), "late failure"), S_OK);
    auto recipients = Recipients(message.Get());
    EXPECT_TRUE(recipients[0].delivered);
    EXPECT_FALSE(recipients[0].reported);
    EXPECT_TRUE(host_->Reports().empty());
}

}  // namespace
