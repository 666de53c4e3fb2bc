/*
 * Gives byte objects their class identities, byte-wise equality and the bracketed Base64 text.
 */
#include "core/STData.h"

#include "core/Base64.h"

namespace tsrx {

const STClass STData::kClass{"STData", &STObject::kClass};
const STClass STMutableData::kClass{"STMutableData", &STData::kClass};

// A mutable object holding the same bytes also compares equal.
bool STData::isEqual(const STObject* other) const
{
    return other == this || (other && other->isKindOf(STData::kClass) &&
                             static_cast<const STData*>(other)->bytes_ == bytes_);
}

void STData::writeText(std::string& out) const
{
    out += '[';
    Base64Encode(bytes_, out);
    out += ']';
}

}  // namespace tsrx
