#include "mapi/host/MessageData.h"
#include "mapi/Log.h"

namespace tsrx::host {

HRESULT CopyAttachData(const AttachData& from, std::shared_ptr<AttachData>& to)
{
    auto copy = std::make_shared<AttachData>();
    HRESULT hr = copy->props.CopyFrom(from.props);
    if (SUCCEEDED(hr) && from.embedded) hr = CopyMessageData(*from.embedded, copy->embedded);
    if (TSRX_FAILED(hr)) return hr;
    to = std::move(copy);
    return S_OK;
}

HRESULT CopyMessageData(const MessageData& from, std::shared_ptr<MessageData>& to)
{
    auto copy = std::make_shared<MessageData>(from.names, from.lock);
    HRESULT hr = copy->props.CopyFrom(from.props);
    for (const MessageData::Recipient& recipient : from.recipients) {
        if (TSRX_FAILED(hr)) return hr;
        MessageData::Recipient& added = copy->recipients.emplace_back();
        added.rowId = recipient.rowId;
        hr = added.props.CopyFrom(recipient.props);
    }
    copy->nextRowId = from.nextRowId;
    copy->nextAttachNum = from.nextAttachNum;
    for (const auto& [num, attach] : from.attachments) {
        if (TSRX_FAILED(hr)) return hr;
        hr = CopyAttachData(*attach, copy->attachments[num]);
    }
    if (TSRX_FAILED(hr)) return hr;
    to = std::move(copy);
    return S_OK;
}

}  // namespace tsrx::host
