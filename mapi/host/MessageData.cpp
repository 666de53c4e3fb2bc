/*
 * Makes the working copies used by open attachments and embedded messages. Each copy gets its own
 * property bag, while recipients, stored attachments and embedded messages are shared through
 * their pointers.
 */
#include "mapi/host/MessageData.h"
#include "mapi/Log.h"

namespace tsrx::host {

HRESULT CopyAttachData(const AttachData& from, std::shared_ptr<AttachData>& to)
{
    auto copy = std::make_shared<AttachData>();
    HRESULT hr = copy->props.CopyFrom(from.props);
    if (TSRX_FAILED(hr)) return hr;
    copy->embedded = from.embedded;
    to = std::move(copy);
    return S_OK;
}

HRESULT CopyMessageData(const MessageData& from, std::shared_ptr<MessageData>& to)
{
    auto copy = std::make_shared<MessageData>(from.names, from.lock);
    HRESULT hr = copy->props.CopyFrom(from.props);
    if (TSRX_FAILED(hr)) return hr;
    // Copies the vector and the map themselves while sharing their elements.
    copy->recipients = from.recipients;
    copy->nextRowId = from.nextRowId;
    copy->nextAttachNum = from.nextAttachNum;
    copy->attachments = from.attachments;
    to = std::move(copy);
    return S_OK;
}

}  // namespace tsrx::host
