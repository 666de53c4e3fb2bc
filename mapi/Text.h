#pragma once
// Numbered user-interface texts. The built-in table holds every string the
// connector shows; the localisation file "tsrxp32.ini" in the user's
// configuration folder may replace any of them for the chosen language.
#include <cstdint>
#include <string>

namespace tsrx {

struct StringEntry {
    uint32_t id;
    const char* text;
};

// The built-in table, sorted by id.
const StringEntry* BuiltinStrings(size_t& count);

// The text with that id: localised if the file has it, else built in, else
// empty.
std::string LoadText(uint32_t id);
// As LoadText into a fixed buffer (always terminated); returns the length.
size_t LoadText(uint32_t id, char* buffer, size_t size);

// The language id whose section is used: "LanguageId" in section
// "Language", or the user's default language when missing or zero.
unsigned LocalizationLanguageId();
// Drops the cached localisation file, so the next lookup reads it again.
void ReloadLocalization();

// Replaces backslash escapes (\n, \t, \r, \\, \", \xHH) in an ini value.
std::string UnescapeIniValue(const std::string& value);

// Shows the text with that id (ids below 0x10000), formatted with the
// arguments, under caption string 7, through the user-interface sink.
int MessageBoxText(uint32_t style, uint32_t id, ...);
// As above with a format given in place of an id.
int MessageBoxFormat(uint32_t style, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text with that id formatted printf-style with the arguments.
std::string FormatText(uint32_t id, ...);

}  // namespace tsrx
