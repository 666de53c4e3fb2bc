/*
 * Names the MAPI property tags the mail conversion uses as 32-bit constants: the high 16 bits are
 * a property identifier and the low 16 bits its type, so every A tag here ends in 0x001E and every
 * W tag in 0x001F. Some identifiers appear twice with different types, one constant per form of
 * the value. The GUID names the set for the connector's own named properties.
 */
#pragma once
// Property tags the mail conversion writes, by their published numbers.
// Tags at 0x8000 and above stand for named properties: the identifier half
// is the LID within the set that NamedSetOf gives.
#include "mapi/boundary/MapiTypes.h"

namespace tsrx::mmconv {

// The connector's own property set of named properties.
inline constexpr GUID kPsetidConnector{
    0x438256C1, 0xAB42, 0x41A2, {0x88, 0xF8, 0x24, 0x93, 0x18, 0x9A, 0x39, 0x71}};

constexpr ULONG kMessageClassA = 0x001A001E;
constexpr ULONG kTemporaryClass = 0x6100001E;
constexpr ULONG kImportance = 0x00170003;
constexpr ULONG kPriority = 0x00260003;
constexpr ULONG kSensitivity = 0x00360003;
// kSubjectW is the full subject; kSubjectPrefixW and kNormalizedSubjectW are its prefix and the
// rest.
constexpr ULONG kSubjectW = 0x0037001F;
constexpr ULONG kSubjectPrefixW = 0x003D001F;
constexpr ULONG kNormalizedSubjectW = 0x0E1D001F;
constexpr ULONG kConversationTopicW = 0x0070001F;
// The sent-representing group describes whom the message is sent for and the sender group who sent
// it; each has an address type, address, display name, entry ID and search key.
constexpr ULONG kSentRepresentingAddrType = 0x0064001F;
constexpr ULONG kSentRepresentingEmail = 0x0065001F;
constexpr ULONG kSentRepresentingName = 0x0042001F;
constexpr ULONG kSentRepresentingEntryId = 0x00410102;
constexpr ULONG kSentRepresentingSearchKey = 0x003B0102;
constexpr ULONG kSenderAddrType = 0x0C1E001F;
constexpr ULONG kSenderEmail = 0x0C1F001F;
constexpr ULONG kSenderName = 0x0C1A001F;
constexpr ULONG kSenderEntryId = 0x0C190102;
constexpr ULONG kSenderSearchKey = 0x0C1D0102;
constexpr ULONG kDisplayToW = 0x0E04001F;
constexpr ULONG kDisplayCcW = 0x0E03001F;
constexpr ULONG kDisplayBccW = 0x0E02001F;
constexpr ULONG kReplyRecipientNamesW = 0x0050001F;
constexpr ULONG kReplyRecipientEntries = 0x004F0102;
constexpr ULONG kOrganizationW = 0x1037001F;
// Tags ending in 0x0040 carry a time.
constexpr ULONG kClientSubmitTime = 0x00390040;
constexpr ULONG kLastModificationTime = 0x30080040;
constexpr ULONG kConversationIndex = 0x00710102;
constexpr ULONG kInternetMessageIdA = 0x1035001E;
constexpr ULONG kInReplyToIdA = 0x1042001E;
constexpr ULONG kOriginalAuthorEntryId = 0x004C0102;
constexpr ULONG kReportDispositionA = 0x0080001E;
constexpr ULONG kReportDispositionModeA = 0x0081001E;
constexpr ULONG kInternetReferencesA = 0x1039001E;
// The nine tags here at 0x8000 or above are kFlagRequestW, kSideEffects, kSmartNoAttach,
// kMultipartHeader, kAppointmentStart, kAppointmentEnd, kNoteColor, kNoteHeight and kNoteWidth.
constexpr ULONG kFlagRequestW = 0x8530001F;
constexpr ULONG kReplyTime = 0x00300040;
constexpr ULONG kFlagCompleteTime = 0x10910040;
constexpr ULONG kFlagStatus = 0x10900003;
constexpr ULONG kExpiryTime = 0x00150040;
constexpr ULONG kMessageFlags = 0x0E070003;
constexpr ULONG kReadReceiptRequested = 0x0029000B;
constexpr ULONG kReadReceiptEntryId = 0x00460102;
constexpr ULONG kReadReceiptSearchKey = 0x00530102;
constexpr ULONG kNoteColor = 0x8B000003;
constexpr ULONG kNoteHeight = 0x8B020003;
constexpr ULONG kNoteWidth = 0x8B030003;
constexpr ULONG kIconIndex = 0x10800003;
constexpr ULONG kSideEffects = 0x85100003;
constexpr ULONG kSmartNoAttach = 0x8514000B;
constexpr ULONG kSpamScore = 0x66F6001E;
constexpr ULONG kSpamAlert = 0x66F7001E;
constexpr ULONG kAttachPayloadClassA = 0x371A001E;
constexpr ULONG kAttachPayloadProvGuidA = 0x3719001E;
constexpr ULONG kTransportMessageHeadersA = 0x007D001E;
constexpr ULONG kSearchKey = 0x300B0102;
constexpr ULONG kMultipartHeader = 0x8F07000B;
// kBodyA and kBodyW share the identifier 0x1000 and differ only in string type.
constexpr ULONG kBodyA = 0x1000001E;
constexpr ULONG kBodyW = 0x1000001F;
constexpr ULONG kBodyHtml = 0x1013001E;
constexpr ULONG kRtfCompressed = 0x10090102;
constexpr ULONG kStoreSupportMask = 0x340D0003;
constexpr ULONG kInternetCpid = 0x3FDE0003;
constexpr ULONG kMsgEditorFormat = 0x59090003;
constexpr ULONG kHasAttach = 0x0E1B000B;
constexpr ULONG kAttachMethod = 0x37050003;
constexpr ULONG kAttachMimeTagA = 0x370E001E;
constexpr ULONG kAttachMimeSequence = 0x37100003;
constexpr ULONG kAttachLongFilenameW = 0x3707001F;
constexpr ULONG kAttachFilenameA = 0x3704001E;
constexpr ULONG kDisplayNameW = 0x3001001F;
constexpr ULONG kRenderingPosition = 0x370B0003;
constexpr ULONG kAttachContentLocationA = 0x3713001E;
constexpr ULONG kAttachContentIdA = 0x3712001E;
constexpr ULONG kAttachFlags = 0x37140003;
constexpr ULONG kObjectType = 0x0FFE0003;
// kAttachDataBin and kAttachDataObj share the identifier 0x3701: the first gives the data as
// bytes, the second as an object.
constexpr ULONG kAttachDataBin = 0x37010102;
constexpr ULONG kAttachDataObj = 0x3701000D;
constexpr ULONG kAttachSize = 0x0E200003;
constexpr ULONG kAttachmentHidden = 0x7FFE000B;
constexpr ULONG kAttachmentFlags = 0x7FFD0003;
// Not a tag: a bit within the value of kAttachmentFlags.
constexpr LONG kAttachmentFlagException = 0x2;
// Just below 0x8000, so unlike kAppointmentStart and kAppointmentEnd this tag and kExceptionEnd
// need no named set.
constexpr ULONG kExceptionStart = 0x7FFB0040;
constexpr ULONG kExceptionEnd = 0x7FFC0040;
constexpr ULONG kAppointmentStart = 0x820D0040;
constexpr ULONG kAppointmentEnd = 0x820E0040;
// Same value as kDisplayNameW.
constexpr ULONG kDisplayName = 0x3001001F;
constexpr ULONG kAddrTypeW = 0x3002001F;
constexpr ULONG kEmailAddressW = 0x3003001F;
constexpr ULONG kRecipientType = 0x0C150003;
constexpr ULONG kEntryId = 0x0FFF0102;
// Same value as kSearchKey.
constexpr ULONG kRecipSearchKey = 0x300B0102;

}  // namespace tsrx::mmconv
