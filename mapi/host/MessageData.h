#pragma once
// The content of an in-memory message, apart from the objects that show it:
// properties, recipients, attachments and embedded messages. All objects of
// one message tree share its lock.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mapi/host/NamedProps.h"
#include "mapi/host/PropBag.h"

namespace tsrx::host {

struct MessageData;

// An attachment of a message holds only what was saved into it; an open
// attachment object reads what is stored and makes its own copy at its
// first change. A stored embedded message is replaced whole, never changed.
struct AttachData {
    CPropBag props;
    std::shared_ptr<const MessageData> embedded;
};

struct MessageData {
    // A recipient's properties (never null) are replaced whole by a
    // change, never changed in place, so copies of the message and open
    // recipient tables share them.
    struct Recipient {
        ULONG rowId = 0;
        std::shared_ptr<const CPropBag> props;
    };

    explicit MessageData(std::shared_ptr<CNamedPropMap> map,
                         std::shared_ptr<std::recursive_mutex> treeLock = nullptr)
        : names(map ? std::move(map) : std::make_shared<CNamedPropMap>()),
          lock(treeLock ? std::move(treeLock) : std::make_shared<std::recursive_mutex>())
    {
    }

    CPropBag props;
    std::vector<Recipient> recipients;
    ULONG nextRowId = 0;
    std::map<ULONG, std::shared_ptr<const AttachData>> attachments;
    ULONG nextAttachNum = 0;
    std::shared_ptr<CNamedPropMap> names;
    std::shared_ptr<std::recursive_mutex> lock;
};

// The working copies of open attachments and embedded messages. They share
// the named-property map, the tree's lock, the property values, the
// recipients and the stored attachments and embedded messages below them:
// what is stored is only ever replaced whole (by a SaveChanges or a
// change of recipients), never changed in place, so a copy needs new
// containers only at its own level.
HRESULT CopyMessageData(const MessageData& from, std::shared_ptr<MessageData>& to);
HRESULT CopyAttachData(const AttachData& from, std::shared_ptr<AttachData>& to);

// The byte form of a message tree: a magic number, a version, the total
// length, the named properties it uses, then the tree. Decoding checks
// every length and count against the bytes left and the nesting depth, and
// maps named properties into the target map; damage gives
// MAPI_E_CORRUPT_DATA.
HRESULT EncodeMessage(const MessageData& message, std::string& bytes);
HRESULT DecodeMessage(const void* data, size_t size, std::shared_ptr<CNamedPropMap> names,
                      std::shared_ptr<MessageData>& message);

}  // namespace tsrx::host
