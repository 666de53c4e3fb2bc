#pragma once
// Property values as text in profile files: one "TAG=value" line each,
// the tag in eight hex digits, the value in a form readable by people.
#include <functional>
#include <map>
#include <string>

#include "mapi/host/PropBag.h"

namespace tsrx::host {

// Writes the value; false for types a profile does not hold.
bool FormatProfileValue(const SPropValue& value, std::string& text);
// Reads a value of the tag's type into the bag; MAPI_E_CORRUPT_DATA on text
// that does not fit the type.
HRESULT ParseProfileValue(ULONG tag, const std::string& text, CPropBag& bag);

constexpr const char* kSectionPrefix = "[Section ";

// Reads "[Section <32 hex digits>]" blocks of "TAG=value" lines (";" and "#"
// begin comments) into sections by UID bytes; lines before the first
// section go to header, which answers whether it knows them. what names the
// file in error texts.
HRESULT ParseProfileSections(const std::string& text, const std::string& what,
                             std::map<std::string, CPropBag>& sections,
                             const std::function<bool(const std::string&)>& header);

}  // namespace tsrx::host
