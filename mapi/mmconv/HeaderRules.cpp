/*
 * Turns header fields into MAPI property values and recipient rows through three rule tables:
 * message headers, delivery-status reports and disposition notifications. Each rule pairs a header
 * name with a handler and the tags that handler writes. Handlers append values to the context's
 * PropCollection or push rows onto its recipient list. A table groups rules by case-folded name so
 * one header can run several rules in table order. ApplyHeaderRules runs them and drops the
 * property values of any handler that fails. The tables are function-local statics, built on first
 * use and then only read.
 */
#include "mapi/mmconv/HeaderRules.h"

#include <algorithm>
#include <cstdlib>

#include "core/Base64.h"
#include "core/DateText.h"
#include "core/HeaderWords.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MailAddress.h"
#include "mapi/mmconv/MimePartInfo.h"

namespace tsrx::mmconv {

namespace {

// Folds ASCII letters only; bytes outside 'A'..'Z', including non-ASCII bytes, pass through
// unchanged.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Three-way comparison that ignores ASCII case, which the table's sort and lower_bound both rely
// on. A proper prefix sorts first: "To" against "Tox" gives -1.
int CompareNoCase(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (Fold(a[i]) != Fold(b[i])) return Fold(a[i]) < Fold(b[i]) ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Strips space, tab, CR and LF from both ends; a value made only of these becomes empty.
std::string Trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// True when strtol consumed at least one character, so trailing text is ignored: "3 (Normal)"
// yields 3. A blank value is rejected before strtol runs.
bool ParseNumber(std::string_view text, long& number)
{
    const std::string trimmed = Trim(text);
    if (trimmed.empty()) return false;
    char* end = nullptr;
    number = std::strtol(trimmed.c_str(), &end, 10);
    return end != trimmed.c_str();
}

// Maps a trimmed header word to its number through the given table, matching with EqualsNoCase. An
// empty value yields `empty` and succeeds; an unknown word fails and leaves `out` unchanged.
template <size_t N>
bool Word(std::string_view value, const std::pair<const char*, LONG> (&words)[N], LONG empty,
          LONG& out)
{
    const std::string text = Trim(value);
    if (text.empty()) {
        out = empty;
        return true;
    }
    for (const auto& [word, number] : words)
        if (EqualsNoCase(text, word)) {
            out = number;
            return true;
        }
    return false;
}

// kUrns and kClasses are parallel arrays: the class at index i belongs to the urn at index i.
bool ContentClass(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    static const char* const kUrns[] = {"activity",
                                        "task",
                                        "note",
                                        "message",
                                        "appointment",
                                        "person",
                                        "group",
                                        "calendarmessage",
                                        "calendarmessage",
                                        "message",
                                        "calendarmessage",
                                        "message",
                                        "message",
                                        "message",
                                        "reportmessage",
                                        "document"};
    static const char* const kClasses[] = {"IPM.Activity",
                                           "IPM.Task",
                                           "IPM.StickyNote",
                                           "IPM.Note",
                                           "IPM.Appointment",
                                           "IPM.Contact",
                                           "IPM.DistList",
                                           "IPM.Schedule",
                                           "IPM.TaskRequest",
                                           "IPM.Post",
                                           "IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}",
                                           "IPM.Note.SMIME",
                                           "IPM.Note.SMIME.MultipartSigned",
                                           "IPM.Note.RECEIPT.SMIME",
                                           "Report.IPM",
                                           "IPM.Document"};
    const std::string text = Trim(value);
    // An unknown or empty content class still succeeds and writes IPM.Note.
    const char* found = "IPM.Note";
    // The loop stops at the first match, so a urn that appears more than once always takes the
    // lowest index. For example, "urn:content-classes:calendarmessage" hits index 7 and gives
    // IPM.Schedule.
    for (size_t i = 0; i < std::size(kUrns); ++i)
        if (EqualsNoCase(text, std::string("urn:content-classes:") + kUrns[i])) {
            found = kClasses[i];
            break;
        }
    context.props.String8(rule.tag, found);
    return true;
}

bool Text(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    context.props.Unicode(rule.tag, DecodeHeaderToUtf8(Trim(value)));
    return true;
}

bool ClassText(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    // A narrow property: the decoded text goes back to the ANSI code page.
    const std::string text = DecodeHeaderToUtf8(Trim(value));
    context.props.String8(rule.tag, host::WideToAnsi(host::Utf8ToUtf16(text)));
    return true;
}

bool Verbatim(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    context.props.String8(rule.tag, Trim(value));
    return true;
}

bool Importance(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    LONG importance = 1;
    // An empty X-Priority skips the numeric branch and falls through to Word, which yields 1.
    if (EqualsNoCase(rule.header, "X-Priority") && !Trim(value).empty()) {
        long number = 0;
        if (!ParseNumber(value, number)) return false;
        // Integer division pairs the levels: 1 or 2 give 2, 3 or 4 give 1, and 5 or 6 give 0. A
        // value of 7 gives -1 and is rejected by the range check below.
        importance = static_cast<LONG>(2 - (number - 1) / 2);
        if (importance < 0 || importance > 2) return false;
    } else {
        static const std::pair<const char*, LONG> kWords[] = {
            {"low", 0}, {"normal", 1}, {"high", 2}};
        // The Importance and X-MSMail-Priority headers take the words low, normal and high here.
        if (!Word(value, kWords, 1, importance)) return false;
    }
    context.props.Long(rule.tag, importance);
    return true;
}

bool Priority(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    static const std::pair<const char*, LONG> kWords[] = {
        {"Non-Urgent", -1}, {"Normal", 0}, {"Urgent", 1}};
    LONG priority = 0;
    if (!Word(value, kWords, 0, priority)) return false;
    context.props.Long(rule.tag, priority);
    return true;
}

bool Sensitivity(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    static const std::pair<const char*, LONG> kWords[] = {
        {"Normal", 0}, {"Personal", 1}, {"Private", 2}, {"Company-Confidential", 3}};
    LONG sensitivity = 0;
    if (!Word(value, kWords, 0, sensitivity)) return false;
    context.props.Long(rule.tag, sensitivity);
    return true;
}

// One address into the tags of the rule: address type, address, name,
// entry identifier, search key (as many as the rule lists, in that order).
bool Address(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    // Only the first parsed address is used. A value with no address fails, so none of the rule's
    // tags are written.
    const auto addresses = ParseAddressList(value);
    if (addresses.empty()) return false;
    const MailAddress& address = addresses.front();
    for (ULONG tag : rule.tags) {
        switch (PROP_ID(tag)) {
        case PROP_ID(kSentRepresentingAddrType):
        case PROP_ID(kSenderAddrType): context.props.Unicode(tag, "SMTP"); break;
        case PROP_ID(kSentRepresentingEmail):
        case PROP_ID(kSenderEmail): context.props.Unicode(tag, address.address); break;
        case PROP_ID(kSentRepresentingName):
        case PROP_ID(kSenderName): context.props.Unicode(tag, address.name); break;
        case PROP_ID(kSentRepresentingEntryId):
        case PROP_ID(kSenderEntryId):
        case PROP_ID(kReadReceiptEntryId):
            context.props.Binary(
                tag, host::MakeOneOffEntryId(address.name, "SMTP", address.address, true, false));
            break;
        // Any tag not matched above gets the SMTP search key; the search-key tags of the From,
        // Sender and Disposition-Notification-To rules rely on this fallback.
        default: context.props.Binary(tag, SmtpSearchKey(address.address)); break;
        }
    }
    return true;
}

bool DisplayList(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    // Display names joined with "; ". A value that parses to no address writes an empty string and
    // still succeeds.
    std::string names;
    for (const auto& address : ParseAddressList(value)) {
        if (!names.empty()) names += "; ";
        names += address.name;
    }
    context.props.Unicode(rule.tag, names);
    return true;
}

bool Recipients(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    // The recipient type comes from the rule's header: To gives 1, Cc gives 2, and any other
    // header (Bcc in the table) gives 3.
    const LONG type = EqualsNoCase(rule.header, "To") ? 1 : EqualsNoCase(rule.header, "Cc") ? 2 : 3;
    // These rules carry PR_NULL and write no property; they only add recipient rows. A rollback in
    // ApplyHeaderRules would not remove those rows.
    for (auto& address : ParseAddressList(value))
        context.recipients.push_back({std::move(address.name), std::move(address.address), type});
    return true;
}

// FLATENTRYLIST of one-off identifiers, each padded to four bytes.
bool ReplyEntries(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    const auto addresses = ParseAddressList(value);
    if (addresses.empty()) return false;
    std::string entries;
    for (const auto& address : addresses) {
        const std::string id =
            host::MakeOneOffEntryId(address.name, "SMTP", address.address, true, false);
        // The four-byte size field is written low byte first and holds the unpadded length of the
        // identifier.
        const uint32_t size = static_cast<uint32_t>(id.size());
        for (int i = 0; i < 4; ++i)
            entries += static_cast<char>(size >> (8 * i));
        entries += id;
        // Pads each entry to a multiple of four bytes. A 37-byte identifier gets (4 - 1) % 4 = 3
        // zero bytes; a 40-byte one gets none.
        entries.append((4 - id.size() % 4) % 4, '\0');
    }
    // The list header is the entry count and then the total byte size of all entries. Both are
    // little-endian, and the total includes every size field and its padding.
    std::string list;
    for (uint32_t number :
         {static_cast<uint32_t>(addresses.size()), static_cast<uint32_t>(entries.size())})
        for (int i = 0; i < 4; ++i)
            list += static_cast<char>(number >> (8 * i));
    context.props.Binary(rule.tag, list + entries);
    return true;
}

bool Date(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    const uint32_t seconds = ParseRfc822Date(Trim(value));
    // A parser result of 0 is treated as unparsable, so the field writes nothing.
    if (seconds == 0) return false;
    context.props.Time(rule.tag, FileTimeFromUnix(seconds));
    return true;
}

bool Base64Binary(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    std::string bytes = Base64Decode(Trim(value));
    // Invalid or empty Base64 fails instead of storing an empty binary.
    if (bytes.empty()) return false;
    context.props.Binary(rule.tag, std::move(bytes));
    return true;
}

bool Categories(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    // Named rules resolve their tag at apply time through the context. A missing resolver, or a
    // resolver that returns 0, makes the rule fail.
    const ULONG tag =
        context.resolveNamed ? context.resolveNamed(*rule.set, rule.name, rule.namedType) : 0;
    if (!tag) return false;
    std::vector<std::string> items;
    const std::string text = DecodeHeaderToUtf8(value);
    size_t start = 0;
    // The condition `start <= size` lets the segment after the last comma be read. Setting `start`
    // to size + 1 then ends the loop. For example, "a, ,b" yields {"a", "b"}, and an empty value
    // writes an empty list.
    for (size_t comma; start <= text.size(); start = comma + 1) {
        // std::min turns npos into the text size, so the last segment runs to the end of the text.
        comma = std::min(text.find(',', start), text.size());
        std::string item = Trim(std::string_view(text).substr(start, comma - start));
        if (!item.empty()) items.push_back(std::move(item));
    }
    context.props.MultiUnicode(tag, items);
    return true;
}

bool Associated(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    // Only "yes" sets the value 64. Any other value fails and writes nothing.
    if (!EqualsNoCase(Trim(value), "yes")) return false;
    context.props.Long(rule.tag, 64);
    return true;
}

bool Flag(HeaderContext& context, const HeaderRule& rule, std::string_view)
{
    // The value is ignored: the mere presence of the header sets the flag.
    context.props.Bool(rule.tag, true);
    return true;
}

bool Number(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    long number = 0;
    // An empty value writes 0; a non-empty value that does not parse fails.
    if (!Trim(value).empty() && !ParseNumber(value, number)) return false;
    context.props.Long(rule.tag, static_cast<LONG>(number));
    return true;
}

bool Icon(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    long number = 0;
    if (!ParseNumber(value, number)) return false;
    // The note colour number is shifted onto a base of 768: colour 3 gives icon index 771.
    context.props.Long(rule.tag, static_cast<LONG>(768 + number));
    return true;
}

// The score keeps the header's name, so the fixes can tell the filters apart.
bool SpamScore(HeaderContext& context, const HeaderRule& rule, std::string_view)
{
    context.props.String8(rule.tag, rule.header);
    return true;
}

bool SpamAlert(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    context.props.String8(rule.tag, Trim(value));
    return true;
}

// Succeeds without writing anything, so the header counts as known and ApplyHeaderRules returns
// true for it.
bool Dropped(HeaderContext&, const HeaderRule&, std::string_view) { return true; }

// "rfc822; user@example.org": the address after the type.
std::string ReportAddress(std::string_view value)
{
    const size_t semicolon = value.find(';');
    // Without a semicolon the whole trimmed value is taken as the address.
    return Trim(semicolon == std::string_view::npos ? value : value.substr(semicolon + 1));
}

bool ReportRecipient(HeaderContext& context, const HeaderRule&, std::string_view value)
{
    const std::string address = ReportAddress(value);
    if (address.empty()) return false;
    // The address serves as both name and address, with recipient type 1.
    context.recipients.push_back({address, address, 1});
    return true;
}

bool OriginalAuthor(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    const std::string address = ReportAddress(value);
    if (address.empty()) return false;
    context.props.Binary(rule.tag, host::MakeOneOffEntryId(address, "SMTP", address, true, false));
    return true;
}

bool ReportAction(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    // Any action other than "delivered", such as "failed" or "delayed", selects the non-delivery
    // class.
    const bool delivered = EqualsNoCase(Trim(value), "delivered");
    context.props.String8(rule.tag, delivered ? "REPORT.IPM.Note.DR" : "REPORT.IPM.Note.NDR");
    return true;
}

bool ReportStatus(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    const std::string status = Trim(value);
    // A status is a delivery only when its first field is exactly "2": "2" and "2.0.0" qualify,
    // while "20", "5.1.1" and an empty value do not.
    const bool delivered =
        !status.empty() && status[0] == '2' && (status.size() == 1 || status[1] == '.');
    context.props.String8(rule.tag, delivered ? "REPORT.IPM.Note.DR" : "REPORT.IPM.Note.NDR");
    return true;
}

// "manual-action/MDN-sent-manually; displayed": the mode before the
// semicolon, the disposition after it.
bool DispositionPart(HeaderContext& context, const HeaderRule& rule, std::string_view value)
{
    const size_t semicolon = value.find(';');
    if (semicolon == std::string_view::npos) return false;
    // One handler serves both Disposition rules and picks its half by the rule's tag. A value
    // without a semicolon fails both rules.
    const bool mode = rule.tag == kReportDispositionModeA;
    context.props.String8(rule.tag,
                          Trim(mode ? value.substr(0, semicolon) : value.substr(semicolon + 1)));
    return true;
}

// The three builders fill HeaderRule in member order and leave the fields of the other kinds empty
// or null.
HeaderRule Tag(const char* header, HeaderHandler handler, ULONG tag)
{
    return {header, handler, RuleKind::Tag, tag, {}, nullptr, nullptr, 0};
}

HeaderRule Tags(const char* header, HeaderHandler handler, std::vector<ULONG> tags)
{
    return {header, handler, RuleKind::Tags, PR_NULL, std::move(tags), nullptr, nullptr, 0};
}

HeaderRule Named(const char* header, HeaderHandler handler, const GUID& set, const char* name,
                 ULONG type)
{
    return {header, handler, RuleKind::Named, PR_NULL, {}, &set, name, type};
}

std::vector<HeaderRule> MessageRules()
{
    const std::vector<ULONG> from{kSentRepresentingAddrType, kSentRepresentingEmail,
                                  kSentRepresentingName, kSentRepresentingEntryId,
                                  kSentRepresentingSearchKey};
    const std::vector<ULONG> sender{kSenderAddrType, kSenderEmail, kSenderName, kSenderEntryId,
                                    kSenderSearchKey};
    // Repeated header names are intended: each rule runs in this order. For "To", the display list
    // is written before the recipient rows. For Disposition-Notification-To, the flag is set
    // before the address rule, and the flag stays if the address rule fails.
    return {
        Tag("content-class", ContentClass, kMessageClassA),
        Tag("X-MAPI-Message-Class", ClassText, kTemporaryClass),
        Tag("Importance", Importance, kImportance),
        Tag("X-Priority", Importance, kImportance),
        Tag("X-MSMail-Priority", Importance, kImportance),
        Tag("Priority", Priority, kPriority),
        Tag("Sensitivity", Sensitivity, kSensitivity),
        Tag("Subject", Text, kSubjectW),
        Tag("Thread-Topic", Text, kConversationTopicW),
        Tags("From", Address, from),
        Tags("Sender", Address, sender),
        Tag("To", DisplayList, kDisplayToW),
        Tag("Cc", DisplayList, kDisplayCcW),
        Tag("Bcc", DisplayList, kDisplayBccW),
        Tag("Reply-To", DisplayList, kReplyRecipientNamesW),
        Tag("To", Recipients, PR_NULL),
        Tag("Cc", Recipients, PR_NULL),
        Tag("Bcc", Recipients, PR_NULL),
        Tag("Reply-To", ReplyEntries, kReplyRecipientEntries),
        Tag("Organization", Text, kOrganizationW),
        Tag("Date", Date, kClientSubmitTime),
        Tag("X-MAPI-LastModified", Date, kLastModificationTime),
        Tag("Thread-Index", Base64Binary, kConversationIndex),
        Tag("Message-Id", Verbatim, kInternetMessageIdA),
        Tag("In-Reply-To", Verbatim, kInReplyToIdA),
        Tag("References", Verbatim, kInternetReferencesA),
        Named("Keywords", Categories, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE),
        Named("X-Category", Categories, PS_PUBLIC_STRINGS, "Keywords", PT_MV_UNICODE),
        Tag("X-Message-Flag", Text, kFlagRequestW),
        Tag("Reply-By", Date, kReplyTime),
        Tag("X-Message-Completed", Date, kFlagCompleteTime),
        Tag("Expiry-Date", Date, kExpiryTime),
        Tag("X-MAPI-Associated", Associated, kMessageFlags),
        Tag("Disposition-Notification-To", Flag, kReadReceiptRequested),
        Tags("Disposition-Notification-To", Address, {kReadReceiptEntryId, kReadReceiptSearchKey}),
        Tag("X-Note-Color", Number, kNoteColor),
        Tag("X-Note-Color", Icon, kIconIndex),
        Tag("X-Note-Length", Number, kNoteHeight),
        Tag("X-Note-Width", Number, kNoteWidth),
        Tag("X-Cloudmark-Score", SpamScore, kSpamScore),
        Tag("X-SpamCatcher-Score", SpamScore, kSpamScore),
        Tag("X-Alert", SpamAlert, kSpamAlert),
        Tag("X-Mailer", Dropped, PR_NULL),
        Tag("X-Has-Certificate", Dropped, PR_NULL),
        Tag("X-Telnum", Dropped, PR_NULL),
        Tag("X-Payload-Class", Verbatim, kAttachPayloadClassA),
        Tag("X-Payload-Provider-Guid", Verbatim, kAttachPayloadProvGuidA),
    };
}

std::vector<HeaderRule> DeliveryStatusRules()
{
    return {
        Tag("Original-Message-Id", Verbatim, kInReplyToIdA),
        Tag("Final-Recipient", ReportRecipient, PR_NULL),
        Tag("Action", ReportAction, kMessageClassA),
        Tag("Status", ReportStatus, kMessageClassA),
        Tag("X-Display-Name", Dropped, PR_NULL),
    };
}

std::vector<HeaderRule> DispositionRules()
{
    return {
        Tag("Original-Message-Id", Verbatim, kInReplyToIdA),
        Tag("Final-Recipient", OriginalAuthor, kOriginalAuthorEntryId),
        Tag("Disposition", DispositionPart, kReportDispositionA),
        Tag("Disposition", DispositionPart, kReportDispositionModeA),
    };
}

}  // namespace

// Each table is built on its first call; the C++ rules for function-local statics make that
// initialization happen once.
const HeaderRuleTable& DeliveryStatusHeaderRules()
{
    static const HeaderRuleTable table(DeliveryStatusRules());
    return table;
}

const HeaderRuleTable& DispositionHeaderRules()
{
    static const HeaderRuleTable table(DispositionRules());
    return table;
}

uint64_t FileTimeFromUnix(int64_t seconds)
{
    // 11644473600 is the number of seconds from 1601-01-01 to 1970-01-01, and FILETIME counts
    // 100-nanosecond units. Seconds 0 gives 11644473600 × 10^7 = 116444736000000000.
    return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
}

// The rules are moved into m_rules before any pointer is taken. Because m_rules is never changed
// afterwards, the stored pointers stay valid for the table's lifetime.
HeaderRuleTable::HeaderRuleTable(std::vector<HeaderRule> rules) : m_rules(std::move(rules))
{
    for (const HeaderRule& rule : m_rules) {
        // The rule header must be non-empty, because its first byte, folded, selects one of the
        // 256 buckets.
        auto& bucket = m_buckets[static_cast<unsigned char>(Fold(rule.header[0]))];
        auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& entry) {
            return CompareNoCase(entry.name, rule.header) == 0;
        });
        if (it == bucket.end()) {
            bucket.push_back({rule.header, {}});
            it = bucket.end() - 1;
        }
        // Rules join their entry in table order. The sort below reorders entries, not the rules
        // inside an entry, so Find returns them in table order.
        it->rules.push_back(&rule);
    }
    // The sort runs once, after all entries exist, so Find can binary-search each bucket with the
    // same comparison.
    for (auto& bucket : m_buckets)
        std::sort(bucket.begin(), bucket.end(),
                  [](const Entry& a, const Entry& b) { return CompareNoCase(a.name, b.name) < 0; });
}

const std::vector<const HeaderRule*>* HeaderRuleTable::Find(std::string_view name) const
{
    if (name.empty()) return nullptr;
    // An empty name returns null above because there is no first character to pick a bucket.
    const auto& bucket = m_buckets[static_cast<unsigned char>(Fold(name[0]))];
    const auto it = std::lower_bound(bucket.begin(), bucket.end(), name,
                                     [](const Entry& entry, std::string_view key) {
                                         return CompareNoCase(entry.name, key) < 0;
                                     });
    // lower_bound yields the first entry not less than the name, so an exact match still needs an
    // equality check.
    if (it == bucket.end() || CompareNoCase(it->name, name) != 0) return nullptr;
    return &it->rules;
}

const HeaderRuleTable& MessageHeaderRules()
{
    static const HeaderRuleTable table(MessageRules());
    return table;
}

bool ApplyHeaderRules(const HeaderRuleTable& table, HeaderContext& context, std::string_view name,
                      std::string_view value)
{
    // Returns false only for an unknown name; a known name returns true even if every handler
    // fails.
    const auto* rules = table.Find(name);
    if (!rules) return false;
    for (const HeaderRule* rule : *rules) {
        // A failing handler drops its own values only.
        const size_t before = context.props.Values().size();
        if (!rule->handler(context, *rule, value)) {
            // The rollback assumes handlers only append property values: truncating to the earlier
            // count drops exactly what the failed handler added.
            context.props.Values().resize(before);
            TSRX_LOG(LOG_CONVERTER, "header %s: value not converted", rule->header);
        }
    }
    return true;
}

}  // namespace tsrx::mmconv
