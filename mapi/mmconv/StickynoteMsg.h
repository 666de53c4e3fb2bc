#pragma once
// Notes: a mail message whose header also carries the note's colour and
// size.
#include "mapi/mmconv/MMMessage.h"

namespace tsrx::mmconv {

class CStickynoteMsg : public CMMMessage {
public:
    using CMMMessage::CMMMessage;

protected:
    HRESULT SaveContent(std::string& out) override;
};

}  // namespace tsrx::mmconv
