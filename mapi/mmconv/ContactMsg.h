#pragma once
// Contacts both ways: a vCard (2.1 or 3.0) into a MAPI contact, and a MAPI
// contact into a vCard 2.1.
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/PropCollection.h"
#include "mapi/mmconv/VCard.h"

namespace tsrx::mmconv {

class CContactMsg {
public:
    explicit CContactMsg(IMessage* message) : m_message(message) {}

    // Fills the message from the first vCard of the text.
    HRESULT VCard2MAPI(std::string_view text, std::string_view charset);
    // The MIME part: its header, the vCard and a closing line end.
    HRESULT SaveContact(std::string& out);
    // The vCard alone.
    HRESULT SaveContactContent(std::string& out);

private:
    ULONG Tag(ULONG tag, bool create = true) const;
    void SetFields(const CVCContentLine& line);
    void SetTelephone(const CVCContentLine& line);
    void SetEmail(const CVCContentLine& line);
    void SetAddress(const CVCContentLine& line);
    void SetPhoto(const CVCContentLine& line);
    HRESULT SetAllProps();

    IMessage* m_message;
    PropCollection m_props;
    std::vector<ULONG> m_filled;  // tags already given a value by this reading
    std::vector<std::string> m_emails;
    std::vector<std::string> m_categories;
    std::vector<std::string> m_customLines;
    std::string m_photo;
    bool Fill(ULONG tag, const std::string& value);
};

}  // namespace tsrx::mmconv
