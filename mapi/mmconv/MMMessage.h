#pragma once
// One rendering of a MAPI message as an Internet message. The groupware
// converters derive from it and replace the content with their own.
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/HResult.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/MapiToMime.h"
#include "mapi/mmconv/MimeWriter.h"

namespace tsrx::mmconv {

enum BodyType { kBodyTypeText = 1, kBodyTypeHtml = 2, kBodyTypeRtf = 3 };

// The bodies a message renders with, in UTF-8.
struct MessageBodies {
    BodyType type = kBodyTypeText;
    std::string text;
    std::string html;           // empty for a plain-text message
    bool textFromHtml = false;  // the text is the HTML's words, made for plain readers
};

class CMMMessage {
public:
    CMMMessage(IMessage* message, const MapiToMimeOptions& options);
    virtual ~CMMMessage() = default;
    CMMMessage(const CMMMessage&) = delete;
    CMMMessage& operator=(const CMMMessage&) = delete;

    // Header, then content, appended to `out`.
    HRESULT Save(std::string& out);

    BodyType GetBodyType();
    MessageBodies GetBodies();
    const std::string& Charset() const { return m_charset; }

protected:
    virtual std::string ContentClass();
    // The address strings of the recipients of one kind (1 To, 2 Cc, 3 Bcc).
    virtual std::vector<std::string> Recipients(LONG kind);
    // The address string of the From field: the sent-representing one.
    virtual std::string FromAddress();
    virtual HRESULT SaveContent(std::string& out);

    HRESULT SaveHeader(std::string& out);
    // The kept Internet header fields, the Received ones given.
    void SaveUnknownHeaders(const std::vector<std::string>& received, std::string& out);
    void SaveMsgBody(const MessageBodies& bodies, std::string& out);
    // Every attachment but the one numbered `except`.
    HRESULT SaveAttaches(const std::string& boundary, std::string& out, ULONG except = ~0u);
    // A text part: the charset conversion, quoted-printable, the wrap length.
    void SaveTextPart(const char* subtype, const std::string& utf8, std::string& out);
    static void OpenMultipart(const char* subtype, const std::string& boundary, std::string& out);
    static void NextPart(const std::string& boundary, std::string& out);
    static void CloseMultipart(const std::string& boundary, std::string& out);
    struct AttachmentRow {
        std::optional<ULONG> number;
        bool exception;  // a modified occurrence of a series
    };
    // The attachment table, read once.
    const std::vector<AttachmentRow>& AttachmentRows();
    std::string NewBoundary() { return MakeBoundary(Random()); }
    // Seeded at first use: most items draw nothing, and a fresh seed costs a
    // system call.
    std::minstd_rand& Random();
    // "name: value" and the line end, the value made safe for a header.
    static void Field(std::string& out, const char* name, std::string_view value);
    std::string AddressString(const std::string& name, const std::string& address,
                              const std::string& addrType) const;

    IMessage* m_message;
    const MapiToMimeOptions& m_options;
    std::string m_charset;
    size_t m_wrap;
    std::optional<std::string> m_messageClass;  // as it was when the rendering began

private:
    struct RecipientRow {
        LONG kind;  // the type's low bits: 1 To, 2 Cc, 3 Bcc
        std::string name, address, addrType;
    };
    // The recipient table, read once for all the address fields.
    const std::vector<RecipientRow>& RecipientRows();
    // The compressed RTF, decompressed once for the body type and the bodies.
    struct Rtf {
        bool stored = false;
        bool decompressed = false;
        std::string text;
    };
    const Rtf& DecompressedRtf();
    // The first bytes of the RTF's text, read from the start of the stored
    // form only, unchecked: enough to see what its header says.
    const std::string& RtfHead();

    std::optional<std::minstd_rand> m_random;
    std::optional<std::vector<RecipientRow>> m_recipients;
    std::optional<std::vector<AttachmentRow>> m_attachments;
    std::optional<Rtf> m_rtf;
    std::optional<std::string> m_rtfHead;
};

}  // namespace tsrx::mmconv
