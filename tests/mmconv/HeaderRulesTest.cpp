/*
 * Checks the header rule tables: their rule counts, case-insensitive lookup, and what
 * delivery-status and disposition fields put into the properties and recipient list. Applied runs
 * ApplyHeaderRules once per field, in the given order, against an empty collection.
 */
#include "mapi/mmconv/HeaderRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/mmconv/MMTags.h"

namespace tsrx::mmconv {
namespace {

struct Applied {
    PropCollection props;
    std::vector<RecipientRow> recipients;

    Applied(const HeaderRuleTable& table, std::vector<std::pair<const char*, const char*>> fields)
    {
        HeaderContext context{props, recipients, nullptr};
        for (const auto& [name, value] : fields)
            ApplyHeaderRules(table, context, name, value);
    }
    std::string String(ULONG tag)
    {
        const SPropValue* value = props.Find(tag);
        // "(missing)" makes an absent property plain in a failed comparison.
        return value ? ReadString(*value) : "(missing)";
    }
};

TEST(HeaderRules, TablesHoldTheirRulesAndFindNamesWithoutCase)
{
    EXPECT_EQ(MessageHeaderRules().RuleCount(), 47u);
    EXPECT_EQ(DeliveryStatusHeaderRules().RuleCount(), 5u);
    EXPECT_EQ(DispositionHeaderRules().RuleCount(), 4u);
    ASSERT_TRUE(MessageHeaderRules().Find("TO"));
    EXPECT_EQ(MessageHeaderRules().Find("to")->size(), 2u);  // display list, then recipients
    EXPECT_EQ(MessageHeaderRules().Find("x-note-color")->size(), 2u);
    // Unknown names and the empty name find no rules.
    EXPECT_EQ(MessageHeaderRules().Find("X-Unknown"), nullptr);
    EXPECT_EQ(MessageHeaderRules().Find(""), nullptr);
}

TEST(HeaderRules, DeliveryStatusFields)
{
    struct Case {
        const char* action;
        const char* status;
        const char* expected;  // the class the later of the two leaves
    } cases[] = {
        {"delivered", "2.0.0", "REPORT.IPM.Note.DR"},
        {"failed", "5.1.1", "REPORT.IPM.Note.NDR"},
        {"Delivered", "4.4.7", "REPORT.IPM.Note.NDR"},
    };
    // The later field wins: "Delivered" with status 4.4.7 still gives the NDR class. The message
    // id loses its leading space, and the address is taken from after "rfc822;" without its space.
    for (const auto& c : cases) {
        Applied applied(DeliveryStatusHeaderRules(), {{"Original-Message-Id", " <m@x>"},
                                                      {"Final-Recipient", "rfc822; a@example.org"},
                                                      {"Action", c.action},
                                                      {"Status", c.status},
                                                      {"X-Display-Name", "dropped"}});
        EXPECT_EQ(applied.String(kMessageClassA), c.expected) << c.action << " " << c.status;
        EXPECT_EQ(applied.String(kInReplyToIdA), "<m@x>");
        ASSERT_EQ(applied.recipients.size(), 1u);
        EXPECT_EQ(applied.recipients[0].address, "a@example.org");
    }
}

TEST(HeaderRules, DispositionNotificationFields)
{
    Applied applied(DispositionHeaderRules(),
                    {{"Final-Recipient", "rfc822;b@example.org"},
                     {"Disposition", "manual-action/MDN-sent-manually; displayed"}});
    // The value is split at the semicolon into mode and disposition. Final-Recipient also yields
    // an original-author entry id.
    EXPECT_EQ(applied.String(kReportDispositionA), "displayed");
    EXPECT_EQ(applied.String(kReportDispositionModeA), "manual-action/MDN-sent-manually");
    EXPECT_NE(applied.props.Find(kOriginalAuthorEntryId), nullptr);
    Applied broken(DispositionHeaderRules(),
                   {{"Disposition", "no semicolon"}, {"Final-Recipient", "rfc822;"}});
    // A Disposition without a semicolon and a Final-Recipient with an empty address set nothing.
    EXPECT_TRUE(broken.props.Live().empty());
}

}  // namespace
}  // namespace tsrx::mmconv
