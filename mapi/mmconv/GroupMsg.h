#pragma once
// Distribution lists both ways: a VGROUP object into a MAPI distribution
// list, whose members are one-off entries, and a distribution list into a
// VGROUP.
#include <string>
#include <string_view>

#include "core/HResult.h"
#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx::mmconv {

class CGroupMsg {
public:
    explicit CGroupMsg(IMessage* message) : m_message(message) {}

    HRESULT VCard2MAPI(std::string_view text, std::string_view charset);
    // The MIME part: its header, the object and a closing line end.
    HRESULT SaveContact(std::string& out);
    HRESULT SaveContactContent(std::string& out);

private:
    IMessage* m_message;
};

}  // namespace tsrx::mmconv
