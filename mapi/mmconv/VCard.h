#pragma once
// The content lines of vCard 2.1 and 3.0 objects: groups, bare and named
// parameters, quoted-printable and Base64 values, charsets, and the values
// of structured properties split into their components; and the lines the
// contact writer makes.
#include <string>
#include <string_view>
#include <vector>

#include "core/HResult.h"

namespace tsrx::mmconv {

struct CVCParam {
    std::string name;  // empty for a bare parameter such as "WORK"
    std::string value;
};

class CVCContentLine {
public:
    std::string group;  // "item1" of "item1.EMAIL"
    std::string name;
    std::vector<CVCParam> params;
    // The value decoded (transfer encoding, charset to UTF-8, text escapes)
    // and, for N, ADR, ORG and X-MS-N-YOMI, split at ";" (empty components
    // kept).
    std::vector<std::string> values;
    std::string bytes;  // the decoded bytes of a Base64 value

    bool Is(std::string_view propertyName) const;
    // A type named by a bare parameter or in a TYPE list, any case.
    bool HasType(std::string_view type) const;
    const std::string* Param(std::string_view paramName) const;
    // The whole value, components joined by ";".
    std::string Value() const;
};

// The lines of the first vCard of the text (or of the first object of
// another name in the same syntax, such as "VGROUP"), BEGIN and END left
// out. Lines that break the grammar or fail to decode are skipped. E_FAIL
// when there is no "BEGIN" of the object.
HRESULT ParseVCard(std::string_view text, std::string_view charset,
                   std::vector<CVCContentLine>& lines, std::string_view object = "VCARD");

// The writer's lines, folded at 75 octets and ended with CR LF.
// `head` is the name with its parameters, without the colon.
void VCardText(std::string& out, std::string_view head, std::string_view utf8);
// A structured value: each component escaped, joined by ";", as
// quoted-printable with soft line breaks when it is not plain ASCII or
// `alwaysQuoted`.
void VCardComponents(std::string& out, std::string_view head,
                     const std::vector<std::string>& components, bool alwaysQuoted);
void VCardBase64(std::string& out, std::string_view head, std::string_view bytes);
// One line unfolded, without its line end: the components escaped and
// joined by ";", as quoted-printable when they are not plain ASCII, hold
// line breaks, or `alwaysQuoted`.
std::string VCardLine(std::string_view head, const std::vector<std::string>& components,
                      bool alwaysQuoted);
// A line folded at 75 octets, with its line end.
void VCardFolded(std::string& out, std::string_view line);

}  // namespace tsrx::mmconv
