/*
 * Sets up the shared ground of the submission tests. Each test gets an isolated home, an account
 * profile section keyed by uid_, a host session with a transport support object on that section,
 * and an unconnected CImapXP session. Message builds an in-memory outgoing message with a sender
 * and recipient rows, and FixedText supplies the rendered text that Submit sends. Recipients and
 * ReportText then read back what the submission wrote: each recipient's responsibility, delivery
 * and report properties, and the host's non-delivery report.
 */
#pragma once
// What the submission tests share: a profile section that a session
// connects through, a transport support object on it, outgoing messages
// with recipient lists, and a look at the recipients afterwards.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapi/host/Message.h"
#include "mapi/host/Profile.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/host/Support.h"
#include "mapi/host/TableData.h"
#include "mapi/tsrxp32/session/ImapXP.h"
#include "platform/FileTime.h"
#include "support/AccountSection.h"
#include "support/TestDirs.h"

namespace tsrx::test {

// A recipient row for Message; responsible set to true stands for a recipient already handled
// before the submission, which the session leaves out.
struct OutgoingRecipient {
    const char* address;  // null: none
    const char* addressType = "SMTP";
    bool responsible = false;
};

// A recipient as the message holds it after a submission.
struct RecipientState {
    std::string address;
    std::string addressType;
    bool responsible = false;
    bool delivered = false;  // PR_DELIVER_TIME
    // Zero unless delivered is set; reportTime likewise stays zero unless reported is set.
    FILETIME deliverTime{};
    bool reported = false;  // PR_REPORT_TIME
    FILETIME reportTime{};
    std::string reportText;
};

// Turns a FILETIME into one 64-bit count so that times can be compared with EXPECT_GE and
// EXPECT_LE.
inline uint64_t Ticks(const FILETIME& ft) { return platform::FileTimeToUInt64(ft); }

// Hands the fixed text to the submission as the message's MIME form.
inline std::function<HRESULT(IMessage*, IStream*)> FixedText(std::string text)
{
    // Captures the text by value, so the string lives as long as the returned function; the
    // message is ignored, and WriteAll's result becomes the renderer's result.
    return [text](IMessage*, IStream* stream) {
        return host::WriteAll(stream, text.data(), text.size());
    };
}

class SubmitFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The account section comes first because the host session is built on its profile and the
        // support object is created for the same uid_.
        account_ = std::make_unique<AccountSection>("submit", uid_);
        ASSERT_TRUE(account_->Get());
        host_ = host::CHostSession::Create(account_->Profile());
        ASSERT_EQ(host_->CreateSupport(uid_, MAPI_TRANSPORT_PROVIDER, support_.Out()), S_OK);
        // The session starts unconnected: the exchange tests attach it to a scripted peer, and the
        // server tests point the account at a server.
        session_ = std::make_unique<CImapXP>(host::MemoryRoutines{}, nullptr, 0);
    }
    void TearDown() override { session_.reset(); }

    void PointAt(uint16_t port, const char* account, const char* password)
    {
        account_->PointAt("127.0.0.1", port, account, password);
    }

    // sender null: the message has none.
    host::ComPtr<IMessage> Message(const char* sender, const std::vector<OutgoingRecipient>& to,
                                   bool deliveryReport = false)
    {
        host::ComPtr<IMessage> message;
        EXPECT_EQ(host::CreateMemoryMessage(nullptr, message.Out()), S_OK);
        // When sender is null only the first two values are set, so the message has no
        // PR_SENDER_EMAIL_ADDRESS; an empty sender is still set.
        std::vector<SPropValue> props(3);
        props[0].ulPropTag = PR_SUBJECT;
        props[0].Value.lpszA = const_cast<char*>("Submission test");
        props[1].ulPropTag = PR_ORIGINATOR_DELIVERY_REPORT_REQUESTED;
        props[1].Value.b = deliveryReport;
        props[2].ulPropTag = PR_SENDER_EMAIL_ADDRESS;
        props[2].Value.lpszA = const_cast<char*>(sender);
        EXPECT_EQ(message->SetProps(sender ? 3 : 2, props.data(), nullptr), S_OK);
        std::vector<std::vector<SPropValue>> rows;
        for (const OutgoingRecipient& r : to) {
            std::vector<SPropValue>& row = rows.emplace_back(5);
            row[0].ulPropTag = PR_DISPLAY_NAME;
            row[0].Value.lpszA = const_cast<char*>(r.address ? r.address : "nobody");
            row[1].ulPropTag = PR_ADDRTYPE;
            row[1].Value.lpszA = const_cast<char*>(r.addressType);
            row[2].ulPropTag = PR_RECIPIENT_TYPE;
            row[2].Value.l = MAPI_TO;
            row[3].ulPropTag = PR_RESPONSIBILITY;
            row[3].Value.b = r.responsible;
            row[4].ulPropTag = PR_EMAIL_ADDRESS;
            row[4].Value.lpszA = const_cast<char*>(r.address);
            // PR_EMAIL_ADDRESS is the last value, so pop_back drops it and leaves a row with no
            // address, while the display name falls back to "nobody".
            if (!r.address) row.pop_back();
        }
        // Sized for at least one entry, so an empty list still gets a usable buffer with cEntries
        // 0. The entries point into rows, which must stay alive until ModifyRecipients returns.
        std::vector<char> buffer(CbNewADRLIST(std::max<size_t>(rows.size(), 1)));
        auto* list = reinterpret_cast<ADRLIST*>(buffer.data());
        list->cEntries = static_cast<ULONG>(rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            list->aEntries[i] = {0, static_cast<ULONG>(rows[i].size()), rows[i].data()};
        EXPECT_EQ(message->ModifyRecipients(MODRECIP_ADD, list), S_OK);
        return message;
    }

    static std::vector<RecipientState> Recipients(IMessage* message)
    {
        std::vector<RecipientState> out;
        host::ComPtr<IMAPITable> table;
        EXPECT_EQ(message->GetRecipientTable(0, table.Out()), S_OK);
        SizedSPropTagArray<6> columns{6,
                                      {PR_EMAIL_ADDRESS, PR_RESPONSIBILITY, PR_DELIVER_TIME,
                                       PR_REPORT_TIME, PR_REPORT_TEXT, PR_ADDRTYPE}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table.Get(), columns.get(), nullptr, nullptr, 0, &rows), S_OK);
        // A column the row lacks leaves its field at the default, so delivered and reported are
        // true only where the matching time property was found.
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            const SRow& row = rows->aRow[i];
            auto find = [&](ULONG tag) { return PpropFindProp(row.lpProps, row.cValues, tag); };
            RecipientState& state = out.emplace_back();
            if (auto* p = find(PR_EMAIL_ADDRESS)) state.address = p->Value.lpszA;
            if (auto* p = find(PR_RESPONSIBILITY)) state.responsible = p->Value.b != 0;
            if (auto* p = find(PR_DELIVER_TIME)) {
                state.delivered = true;
                state.deliverTime = p->Value.ft;
            }
            if (auto* p = find(PR_REPORT_TIME)) {
                state.reported = true;
                state.reportTime = p->Value.ft;
            }
            if (auto* p = find(PR_REPORT_TEXT)) state.reportText = p->Value.lpszA;
            if (auto* p = find(PR_ADDRTYPE)) state.addressType = p->Value.lpszA;
        }
        FreeProws(rows);
        return out;
    }

    // The report text of the one non-delivery report made, or "" with none.
    std::string ReportText()
    {
        auto reports = host_->Reports();
        // With no report the result is "", and with more than one it is a marker instead of any
        // report's text.
        if (reports.size() != 1) return reports.empty() ? "" : "<several reports>";
        LPSPropValue text = nullptr;
        std::string out;
        if (HrGetOneProp(reports[0].Get(), PR_REPORT_TEXT, &text) == S_OK) out = text->Value.lpszA;
        MAPIFreeBuffer(text);
        return out;
    }

    // Declared first, so it is constructed before every other member and destroyed after them.
    IsolatedHome home_;
    MAPIUID uid_{{7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    std::unique_ptr<AccountSection> account_;
    std::shared_ptr<host::CHostSession> host_;
    host::ComPtr<IMAPISupport> support_;
    std::unique_ptr<CImapXP> session_;
};

}  // namespace tsrx::test
