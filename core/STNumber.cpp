/*
 * Gives numbers and time stamps their class identities, value equality and "#" texts.
 */
#include "core/STNumber.h"

#include <cstdio>

#include "core/DateTime.h"

namespace tsrx {

const STClass STNumber::kClass{"STNumber", &STObject::kClass};
const STClass STDate::kClass{"STDate", &STObject::kClass};

bool STNumber::isEqual(const STObject* other) const
{
    return other == this || (other && other->isKindOf(STNumber::kClass) &&
                             static_cast<const STNumber*>(other)->value_ == value_);
}

void STNumber::writeText(std::string& out) const
{
    out += '#';
    // A negative value keeps its sign, so -5 writes "#-5".
    out += std::to_string(value_);
}

bool STDate::isEqual(const STObject* other) const
{
    return other == this || (other && other->isKindOf(STDate::kClass) &&
                             static_cast<const STDate*>(other)->seconds_ == seconds_);
}

void STDate::writeText(std::string& out) const
{
    const DateFields f = FieldsFromDate(seconds_);
    char text[40];
    // Day, month and year come first, each field zero-padded, with "_" before the time; snprintf
    // keeps the text within the 40-byte buffer.
    std::snprintf(text, sizeof text, "#T%02d-%02d-%04d_%02d:%02d:%02d", f.day, f.month, f.year,
                  f.hour, f.minute, f.second);
    out += text;
}

}  // namespace tsrx
