/*
 * Looks up numbered user-interface texts, taking a per-user, per-language override from an ini
 * file when one fits and the built-in table otherwise. The file is read lazily under a mutex on
 * first lookup: the Language section picks a hex language id, or the user's default is used.
 * Entries of the matching Strings_ section are unescaped and kept only if their printf conversions
 * match the built-in text's. FormatText and the message box helpers format the chosen text with
 * the caller's arguments, and ReloadLocalization drops the cache so that the next lookup reads the
 * file again.
 */
#include "mapi/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/System.h"
#include "platform/UserInterface.h"

namespace tsrx {

namespace {

// Id of the product name, used as the caption of every message box here.
constexpr uint32_t kProductNameId = 7;

struct Localization {
    // Set even when no file is found, so a missing file is not looked for again until
    // ReloadLocalization.
    bool loaded = false;
    unsigned language = 0;
    std::map<uint32_t, std::string> strings;
};

// Guards g_localization; CurrentLocalization expects callers to hold it.
std::mutex g_localizationLock;
Localization g_localization;

// Strips only spaces, tabs and CR, so CRLF files parse; a line of only those characters becomes
// empty.
std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Sections by name, each a map of key to raw value.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;

// The loop runs while pos <= size so that a last line without '\n' is read; pos = end + 1 then
// exceeds the size and ends the loop. Lines starting with ';' or '#' are skipped. Keys before the
// first section are dropped, and a repeated key keeps its last value. Only the first '=' splits a
// line, so values may contain '='.
IniFile ParseIni(const std::string& text)
{
    IniFile ini;
    std::string section;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = Trim(line.substr(1, line.size() - 2));
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos || section.empty()) continue;
        ini[section][Trim(line.substr(0, equals))] = Trim(line.substr(equals + 1));
    }
    return ini;
}

std::string BuiltinText(uint32_t id);

// The printf conversions of a text, each reduced to what decides the
// argument it reads: a position, '*' for a width or precision read from the
// arguments, the length modifier and the kind of argument. A '%' that
// starts no valid conversion, and %n, count as one that matches nothing.
std::vector<std::string> FormatConversions(const std::string& text)
{
    std::vector<std::string> conversions;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // "%%" is a literal percent sign and adds no conversion.
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
            continue;
        }
        std::string conversion;
        size_t j = i + 1;
        const auto digits = [&] {
            const size_t from = j;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
                ++j;
            return text.substr(from, j - from);
        };
        // A leading digit run counts as a position only when '$' follows, as in "%2$s", which
        // gives "2$s"; otherwise the scan restarts after '%' so the digits are read as flags or
        // width.
        const std::string lead = digits();
        if (!lead.empty() && j < text.size() && text[j] == '$') {
            conversion = lead + '$';
            ++j;
        } else {
            j = i + 1;
        }
        // The text[j] test is needed because strchr also matches the terminating NUL, which would
        // treat an embedded NUL as a flag.
        while (j < text.size() && text[j] && std::strchr("-+ #0'", text[j]))
            ++j;
        if (j < text.size() && text[j] == '*') {
            conversion += '*';
            ++j;
        }
        // A literal width or precision reads no argument, so its digits are skipped and not
        // recorded; for example, "%-5.2ld" reduces to "ld".
        digits();
        if (j < text.size() && text[j] == '.') {
            ++j;
            if (j < text.size() && text[j] == '*') {
                conversion += ".*";
                ++j;
            }
            digits();
        }
        // Length modifiers are kept, so "%d" and "%ld" differ while "%d" and "%08x" both reduce to
        // "d".
        while (j < text.size() && text[j] && std::strchr("hlLqjzt", text[j]))
            conversion += text[j++];
        // Conversions that read the same kind of argument are alike.
        if (j < text.size() && text[j] && std::strchr("diouxXc", text[j]))
            conversion += 'd';
        else if (j < text.size() && text[j] && std::strchr("eEfFgGaA", text[j]))
            conversion += 'f';
        else if (j < text.size() && (text[j] == 's' || text[j] == 'p'))
            conversion += text[j];
        else
            conversion = "invalid";
        // A '%' at the end of the text, or "%n", records "invalid", and no built-in format
        // produces that.
        conversions.push_back(conversion);
        // j is left on the conversion character, and the loop's ++i steps past it.
        i = j;
    }
    return conversions;
}

// A localised text is a format for the same arguments as the built-in
// one, or it is not used: a stray conversion would read an argument that
// was never passed.
bool FitsBuiltinText(uint32_t id, const std::string& text)
{
    // Count, order and kind must all match. For example, a built-in "%s [%#x]" gives {"s","d"}, so
    // a translation "[%x] %s" giving {"d","s"} is rejected. An id with no built-in text compares
    // against an empty list, so only a text with no conversions fits.
    return FormatConversions(text) == FormatConversions(BuiltinText(id));
}

void LoadLocalization(Localization& localization)
{
    // The previous overrides are cleared and loaded is set first, so a missing or unreadable file
    // still counts as loaded.
    localization = Localization{};
    localization.loaded = true;
    std::string text;
    std::string path = platform::JoinPath(platform::UserConfigFolder(), "tsrxp32.ini");
    IniFile ini;
    if (platform::FileExists(path) && SUCCEEDED(platform::ReadWholeFile(path, text)))
        ini = ParseIni(text);

    unsigned language = 0;
    if (auto s = ini.find("Language"); s != ini.end())
        if (auto k = s->second.find("LanguageId"); k != s->second.end())
            language = static_cast<unsigned>(std::strtoul(k->second.c_str(), nullptr, 16));
    if (language == 0) language = platform::UserDefaultLanguageId();
    localization.language = language;

    char name[32];
    // The id is printed as at least four lower-case hex digits, for example 0x1a gives
    // "Strings_001a".
    std::snprintf(name, sizeof name, "Strings_%04x", language);
    if (auto s = ini.find(name); s != ini.end()) {
        for (const auto& [key, value] : s->second) {
            char* end = nullptr;
            unsigned long id = std::strtoul(key.c_str(), &end, 10);
            // Only keys made entirely of decimal digits are accepted; "12a" stops at 'a' and is
            // skipped, and the empty check rejects an empty key, for which strtoul leaves end at
            // the terminator.
            if (!end || *end != '\0' || key.empty()) continue;
            std::string localised = UnescapeIniValue(value);
            if (FitsBuiltinText(static_cast<uint32_t>(id), localised))
                localization.strings[static_cast<uint32_t>(id)] = std::move(localised);
        }
    }
}

// Loads on first use; the caller must already hold g_localizationLock.
const Localization& CurrentLocalization()
{
    if (!g_localization.loaded) LoadLocalization(g_localization);
    return g_localization;
}

// A binary search over the sorted built-in table; an unknown id gives an empty string.
std::string BuiltinText(uint32_t id)
{
    size_t count = 0;
    const StringEntry* table = BuiltinStrings(count);
    const StringEntry* end = table + count;
    const StringEntry* found = std::lower_bound(
        table, end, id, [](const StringEntry& e, uint32_t want) { return e.id < want; });
    return found != end && found->id == id ? found->text : "";
}

// Texts are printf formats chosen at run time by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string FormatV(const std::string& format, va_list args)
{
    // Measures with a null buffer using a copy of the list, then formats into an exact-sized
    // vector with the original. A formatting error returns the format itself, unformatted.
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format.c_str(), copy);
    va_end(copy);
    if (needed < 0) return format;
    std::vector<char> out(static_cast<size_t>(needed) + 1);
    std::vsnprintf(out.data(), out.size(), format.c_str(), args);
    return std::string(out.data(), static_cast<size_t>(needed));
}
#pragma GCC diagnostic pop

}  // namespace

std::string UnescapeIniValue(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        char next = value[++i];
        switch (next) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
            unsigned byte = 0;
            size_t digits = 0;
            while (digits < 2 && i + 1 < value.size() &&
                   std::isxdigit(static_cast<unsigned char>(value[i + 1]))) {
                char h = value[++i];
                byte = byte * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                             ? h - '0'
                                                             : (std::tolower(h) - 'a' + 10));
                ++digits;
            }
            if (digits)
                out += static_cast<char>(byte);
            else
                out += "\\x";
            break;
        }
        default: out += '\\'; out += next;
        }
    }
    return out;
}

std::string LoadText(uint32_t id)
{
    {
        // The lock covers only the override lookup; the built-in fallback below needs no lock.
        std::lock_guard<std::mutex> hold(g_localizationLock);
        const Localization& localization = CurrentLocalization();
        if (auto found = localization.strings.find(id); found != localization.strings.end())
            return found->second;
    }
    return BuiltinText(id);
}

size_t LoadText(uint32_t id, char* buffer, size_t size)
{
    // A null buffer or zero size returns 0 and writes nothing.
    if (!buffer || size == 0) return 0;
    std::string text = LoadText(id);
    // The copy keeps room for the terminator: a 10-character text into a 5-byte buffer copies 4
    // characters and returns 4.
    size_t length = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return length;
}

unsigned LocalizationLanguageId()
{
    std::lock_guard<std::mutex> hold(g_localizationLock);
    return CurrentLocalization().language;
}

void ReloadLocalization()
{
    std::lock_guard<std::mutex> hold(g_localizationLock);
    // Resets loaded to false, so the next lookup reads the ini file again, including any change of
    // language.
    g_localization = Localization{};
}

std::string FormatText(uint32_t id, ...)
{
    va_list args;
    va_start(args, id);
    // The caller's arguments must match the built-in text's conversions; overrides are held to the
    // same conversions.
    std::string text = FormatV(LoadText(id), args);
    va_end(args);
    return text;
}

int MessageBoxText(uint32_t style, uint32_t id, ...)
{
    va_list args;
    va_start(args, id);
    // Ids of 0x10000 and above give an empty format, so the box shows an empty text under the
    // product-name caption.
    std::string text = FormatV(id < 0x10000 ? LoadText(id) : std::string(), args);
    va_end(args);
    return platform::UserInterface().MessageBox(text, LoadText(kProductNameId), style);
}

int MessageBoxFormat(uint32_t style, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A null format is shown as an empty text, and the caption is still the product name.
    std::string text = FormatV(format ? format : "", args);
    va_end(args);
    return platform::UserInterface().MessageBox(text, LoadText(kProductNameId), style);
}

}  // namespace tsrx
