#pragma once
// Delivery status notifications (RFC 3464) and message disposition
// notifications (RFC 8098) to and from the MAPI report classes.
#include <string>
#include <string_view>
#include <vector>

#include "mapi/mmconv/HeaderRules.h"
#include "mapi/mmconv/MIMEUnit.h"
#include "mapi/mmconv/MMMessage.h"

namespace tsrx::mmconv {

enum class ReportKind { None, Read, NotRead, Delivered, NotDelivered };

// The kind a message class names: REPORT.*.IPNRN, REPORT.*.IPNNRN (and
// REPORT.*.IPNNDR), REPORT.*.DR and REPORT.*.NDR, without regard to case.
ReportKind ReportKindOf(std::string_view messageClass);

class CReportMsg : public CMMMessage {
public:
    CReportMsg(IMessage* message, const MapiToMimeOptions& options, ReportKind kind)
        : CMMMessage(message, options), m_kind(kind)
    {
    }

protected:
    std::string FromAddress() override;
    HRESULT SaveContent(std::string& out) override;

private:
    struct Recipient {
        std::string name;
        std::string address;  // empty without an SMTP address
    };
    std::vector<Recipient> ReportRecipients();
    std::string HumanText();
    std::string MachineText();

    ReportKind m_kind;
};

// Reads the machine-readable part of a multipart/report: its fields by the
// delivery-status or disposition tables into `props` and `recipients`,
// and the report's class. S_FALSE when the report has no such part.
HRESULT ReadReportPart(const CMIMEUnit& unit, const MimePartInfo& report, PropCollection& props,
                       std::vector<RecipientRow>& recipients);
// The part a report's fields come from, which the walk leaves out.
bool IsReportFieldsPart(const MimePartInfo& part);

}  // namespace tsrx::mmconv
