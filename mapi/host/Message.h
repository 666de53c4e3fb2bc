#pragma once
// In-memory messages: IMessage and IAttach objects over a message tree,
// alone or on a stream that holds the message's byte form (our stand-in
// for a message on structured storage).
#include <memory>
#include <string>

#include "mapi/host/ComBase.h"
#include "mapi/host/NamedProps.h"

constexpr ULONG CLEAR_READ_FLAG = 0x00000004;
constexpr ULONG SUPPRESS_RECEIPT = 0x00000001;
constexpr ULONG GENERATE_RECEIPT_ONLY = 0x00000010;

// MAPI's attribute routines of messages on storage.
HRESULT SetAttribIMsgOnIStg(LPVOID lpObject, LPSPropTagArray lpPropTags,
                            LPSPropAttrArray lpPropAttrs, LPSPropProblemArray* lppPropProblems);
HRESULT GetAttribIMsgOnIStg(LPVOID lpObject, LPSPropTagArray lpPropTagArray,
                            LPSPropAttrArray* lppPropAttrArray);

namespace tsrx::host {

// A new empty message. names is the store's named-property map; null gives
// the message a map of its own.
HRESULT CreateMemoryMessage(std::shared_ptr<CNamedPropMap> names, LPMESSAGE* message);
// A message on a stream: the stream's content, when there is any, is
// loaded; SaveChanges writes the whole message back into the stream.
HRESULT OpenMessageOnStream(IStream* stream, std::shared_ptr<CNamedPropMap> names,
                            LPMESSAGE* message);
// The byte form of one of our messages, and a message made from bytes.
HRESULT SerializeMessage(IMessage* message, std::string& bytes);
HRESULT LoadMessage(const void* data, size_t size, std::shared_ptr<CNamedPropMap> names,
                    LPMESSAGE* message);

}  // namespace tsrx::host
