/*
 * Writes the two map types as text in three forms: compact, readable and, for string-keyed
 * dictionaries, an indented file form. The readable form breaks into one entry per line when the
 * entries are wide or span lines. String keys are quoted through WriteStringText and integer keys
 * are written in decimal, in the map's key order. The member templates are defined here and
 * instantiated for both key types.
 */
#include "core/STDictionary.h"

#include <algorithm>
#include <vector>

#include "core/STArray.h"
#include "core/STString.h"

namespace tsrx {

const STClass STDictionary::kClass{"STDictionary", &STObject::kClass};
const STClass STIntDictionary::kClass{"STIntDictionary", &STObject::kClass};

namespace {

constexpr size_t kOneLineWidth = 70;
// Covers one space, " = " and ";" around each readable entry.
constexpr size_t kEntryOverhead = 5;
constexpr size_t kMaxFileIndent = 19;

std::string KeyText(const std::string& key)
{
    std::string text;
    WriteStringText(key, text);
    return text;
}

std::string KeyText(int32_t key) { return std::to_string(key); }

void WriteFileBlock(const STDictionary& dictionary, size_t level, std::string& out)
{
    // Indents stop at 19 spaces: at level 9 the closing brace gets 18 and the entries 19, and
    // deeper levels stay there.
    const std::string pad(std::min(2 * level, kMaxFileIndent), ' ');
    const std::string entryPad(std::min(2 * level + 2, kMaxFileIndent), ' ');
    out += "{\r\n";
    for (const auto& [key, value] : dictionary.entries()) {
        out += entryPad;
        WriteStringText(key, out);
        out += " =";
        // Only string-keyed dictionaries nest as blocks; an STIntDictionary is not a kind of
        // STDictionary and is written compactly.
        if (value->isKindOf(STDictionary::kClass)) {
            out += "\r\n";
            out += entryPad;
            WriteFileBlock(*static_cast<const STDictionary*>(value), level + 1, out);
        } else {
            out += ' ';
            value->writeText(out);
        }
        out += ";\r\n";
    }
    out += pad;
    out += '}';
}

}  // namespace

template <class Key> void STMap<Key>::writeText(std::string& out) const
{
    out += '{';
    for (const auto& [key, value] : entries_) {
        out += KeyText(key);
        out += '=';
        value->writeText(out);
        out += ';';
    }
    out += '}';
}

template <class Key> void STMap<Key>::writeReadable(std::string& out) const
{
    std::vector<std::pair<std::string, std::string>> texts;
    size_t width = 0;
    bool multiLine = false;
    for (const auto& [key, value] : entries_) {
        texts.emplace_back(KeyText(key), value->readableText());
        width += texts.back().first.size() + texts.back().second.size() + kEntryOverhead;
        multiLine = multiLine || SpansLines(texts.back().second);
    }
    // An empty map has width 0 and writes "{}".
    if (width < kOneLineWidth && !multiLine) {
        out += '{';
        for (const auto& [key, value] : texts) {
            out += ' ';
            out += key;
            out += " = ";
            out += value;
            out += ';';
        }
        out += '}';
        return;
    }
    out += '{';
    for (const auto& [key, value] : texts) {
        out += "\r\n  ";
        out += key;
        out += " =";
        // The value follows "key =" after the two spaces that IndentLines adds.
        IndentLines(value, out);
        out += ';';
    }
    out += "\r\n}";
}

template class STMap<std::string>;
template class STMap<int32_t>;

void WriteDictionaryFile(const STDictionary& dictionary, std::string& out)
{
    WriteFileBlock(dictionary, 0, out);
    out += "\r\n";
}

}  // namespace tsrx
