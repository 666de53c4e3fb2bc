/*
 * Renders a MAPI message as MIME by choosing a writer from its message class, and the first
 * matching class test wins. Reports, secure messages, appointments, task requests, tasks,
 * distribution lists, contacts and sticky notes each get their own writer. Other messages go to
 * the TNEF writer when options.tnef is set, and to plain CMMMessage otherwise. The local writers
 * derive from CMMMessage and override only SaveContent, reusing its multipart, body and attachment
 * helpers.
 */
#include "mapi/mmconv/MapiToMime.h"

#include "mapi/Log.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Stream.h"
#include "mapi/mmconv/AppointmentMsg.h"
#include "mapi/mmconv/ContactMsg.h"
#include "mapi/mmconv/GroupMsg.h"
#include "mapi/mmconv/MMMessage.h"
#include "mapi/mmconv/MMTags.h"
#include "mapi/mmconv/MapiProps.h"
#include "mapi/mmconv/ReportMsg.h"
#include "mapi/mmconv/SecureMsg.h"
#include "mapi/mmconv/StickynoteMsg.h"
#include "mapi/mmconv/TaskMsg.h"
#include "mapi/mmconv/TextCase.h"
#include "mapi/mmconv/TnefMsg.h"

namespace tsrx::mmconv {

namespace {

// Appointments and meeting messages: the mail header, and the item as its
// calendar part. Modified occurrences travel inside the calendar.
class CAppointmentMail : public CMMMessage {
public:
    using CMMMessage::CMMMessage;

protected:
    HRESULT SaveContent(std::string& out) override
    {
        AppointmentOptions options;
        // 0x0076001E is read from the message as text into ownAddress; when it is absent, the
        // option keeps its default.
        if (const auto own = ReadText(m_message, 0x0076001E)) options.ownAddress = *own;
        CAppointmentMsg calendar(m_message, options);
        const MessageBodies bodies = GetBodies();
        // The calendar carries the plain text; an HTML body and files need
        // parts of their own around it.
        if (bodies.html.empty() && !HasFiles()) return calendar.SaveCalendar(out);
        const std::string boundary = NewBoundary();
        // Otherwise the order is fixed: a multipart/mixed holding the body, then the calendar,
        // then the attachments, then the closing boundary.
        OpenMultipart("mixed", boundary, out);
        NextPart(boundary, out);
        SaveMsgBody(bodies, out);
        NextPart(boundary, out);
        HRESULT hr = calendar.SaveCalendar(out);
        if (TSRX_FAILED(hr)) return hr;
        hr = SaveAttaches(boundary, out);
        if (TSRX_FAILED(hr)) return hr;
        CloseMultipart(boundary, out);
        return S_OK;
    }

private:
    // Attachments other than modified occurrences.
    bool HasFiles()
    {
        for (const AttachmentRow& row : AttachmentRows())
            if (!row.exception) return true;
        return false;
    }
};

// Tasks: the mail header, and the task as its calendar part.
class CTaskMail : public CMMMessage {
public:
    using CMMMessage::CMMMessage;

protected:
    HRESULT SaveContent(std::string& out) override { return CTaskMsg(m_message).SaveCalendar(out); }
};

// Task requests and their answers: the mail header, the text, and the task
// the request holds as its calendar part, with the request's method.
class CTaskRequestMail : public CMMMessage {
public:
    using CMMMessage::CMMMessage;

protected:
    HRESULT SaveContent(std::string& out) override
    {
        ULONG number = 0;
        host::ComPtr<IMessage> task = EmbeddedTask(number);
        // Without an embedded task, the request is written by the base class like plain mail.
        if (!task) return CMMMessage::SaveContent(out);
        AppointmentOptions options;
        // The request's own class goes to the task writer as parentClass, while the calendar
        // itself comes from the embedded task.
        options.parentClass = ReadText(m_message, kMessageClassA).value_or("");
        const std::string boundary = NewBoundary();
        OpenMultipart("mixed", boundary, out);
        NextPart(boundary, out);
        SaveMsgBody(GetBodies(), out);
        NextPart(boundary, out);
        HRESULT hr = CTaskMsg(task.Get(), options).SaveCalendar(out);
        if (TSRX_FAILED(hr)) return hr;
        // Passes along the number of the attachment that was written as the calendar part.
        hr = SaveAttaches(boundary, out, number);
        if (TSRX_FAILED(hr)) return hr;
        CloseMultipart(boundary, out);
        return S_OK;
    }

private:
    // The first embedded message that is a task, with its attachment number.
    host::ComPtr<IMessage> EmbeddedTask(ULONG& number)
    {
        for (const AttachmentRow& row : AttachmentRows()) {
            // Each iteration gets fresh ComPtrs, so a rejected attachment and its message are
            // released before the next row.
            host::ComPtr<IAttach> attach;
            host::ComPtr<IMessage> embedded;
            // A row is skipped when it has no number, cannot be opened, has an attach method other
            // than 5, or has a data object that does not open as a message. The checks
            // short-circuit in that order.
            if (!row.number ||
                TSRX_FAILED(m_message->OpenAttach(*row.number, nullptr, 0, attach.Out())) ||
                ReadLong(attach.Get(), kAttachMethod).value_or(0) != 5 ||
                TSRX_FAILED(attach->OpenProperty(kAttachDataObj, &IID_IMessage, 0, 0,
                                                 reinterpret_cast<LPUNKNOWN*>(embedded.Out()))))
                continue;
            if (ClassIs(ReadText(embedded.Get(), kMessageClassA).value_or(""), "IPM.Task")) {
                number = *row.number;
                return embedded;
            }
        }
        return {};
    }
};

// Distribution lists: the mail header, and the list as its group part.
class CGroupMail : public CMMMessage {
public:
    using CMMMessage::CMMMessage;

protected:
    HRESULT SaveContent(std::string& out) override { return CGroupMsg(m_message).SaveContact(out); }
};

// Contacts: the mail header, and the contact as its vCard part.
class CContactMail : public CMMMessage {
public:
    using CMMMessage::CMMMessage;

protected:
    HRESULT SaveContent(std::string& out) override
    {
        return CContactMsg(m_message).SaveContact(out);
    }
};

bool IsAppointmentClass(std::string_view messageClass)
{
    // The meeting prefix ends in a dot, so only classes below IPM.Schedule.Meeting match it.
    return StartsWithNoCase(messageClass, "IPM.Appointment") ||
           StartsWithNoCase(messageClass, "IPM.Schedule.Meeting.");
}

}  // namespace

HRESULT MapiToMime(IMessage* message, std::string& mime, const MapiToMimeOptions& options)
{
    // A null message fails before any property is read, and mime is left unchanged.
    if (!message) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no message to render");
    std::string out;
    const std::string messageClass = ReadText(message, kMessageClassA).value_or("");
    const ReportKind report = ReportKindOf(messageClass);
    HRESULT hr;
    // Reports and secure classes are tested before the appointment and task tests, and the
    // IPM.TaskRequest prefix is tested before IPM.Task.
    if (report != ReportKind::None)
        hr = CReportMsg(message, options, report).Save(out);
    else if (IsSecureClass(messageClass))
        hr = CSecureMsg(message, options).Save(out);
    else if (IsAppointmentClass(messageClass))
        hr = CAppointmentMail(message, options).Save(out);
    else if (StartsWithNoCase(messageClass, "IPM.TaskRequest"))
        hr = CTaskRequestMail(message, options).Save(out);
    else if (ClassIs(messageClass, "IPM.Task"))
        hr = CTaskMail(message, options).Save(out);
    else if (ClassIs(messageClass, "IPM.DistList"))
        hr = CGroupMail(message, options).Save(out);
    else if (ClassIs(messageClass, "IPM.Contact"))
        hr = CContactMail(message, options).Save(out);
    else if (ClassIs(messageClass, "IPM.StickyNote"))
        hr = CStickynoteMsg(message, options).Save(out);
    else if (options.tnef)
        hr = CTnefMsg(message, options).Save(out);
    else
        hr = CMMMessage(message, options).Save(out);
    if (TSRX_FAILED(hr)) return hr;
    // mime is replaced only on success, so a failed rendering leaves the caller's string as it
    // was.
    mime = std::move(out);
    return S_OK;
}

HRESULT MapiToMime(IMessage* message, IStream* stream, const MapiToMimeOptions& options)
{
    // A null stream fails before anything is rendered. The message is rendered in full before any
    // byte is written.
    if (!stream) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no stream to render into");
    std::string mime;
    HRESULT hr = MapiToMime(message, mime, options);
    if (TSRX_FAILED(hr)) return hr;
    hr = host::WriteAll(stream, mime.data(), mime.size());
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}

}  // namespace tsrx::mmconv
