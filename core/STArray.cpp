/*
 * Implements the array object, which retains items on add and releases them on removal or
 * destruction. Two arrays compare pairwise in order. It writes compactly as "(a,b)" or readably,
 * and the readable form breaks into one indented item per line when the items are many, wide or
 * span lines.
 */
#include "core/STArray.h"

namespace tsrx {

const STClass STArray::kClass{"STArray", &STObject::kClass};

namespace {
constexpr size_t kOneLineElements = 50;
constexpr size_t kOneLineWidth = 70;
}  // namespace

// Adds two spaces at the start and after each line feed that is not the last character, so "a\nb"
// becomes "  a\n  b".
void IndentLines(std::string_view text, std::string& out)
{
    out += "  ";
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '\n' && i + 1 < text.size()) out += "  ";
    }
}

bool SpansLines(std::string_view text) { return text.find('\n') != std::string_view::npos; }

STArray::~STArray()
{
    for (STObject* o : items_)
        o->release();
}

void STArray::add(STObject* object)
{
    if (!object) return;
    items_.push_back(object->retain());
}

void STArray::removeAt(size_t index)
{
    // An index past the end is ignored. The object is released only after it has left the vector.
    if (index >= items_.size()) return;
    STObject* o = items_[index];
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    o->release();
}

bool STArray::isEqual(const STObject* other) const
{
    if (other == this) return true;
    if (!other || !other->isKindOf(kClass)) return false;
    const auto& theirs = static_cast<const STArray*>(other)->items_;
    if (theirs.size() != items_.size()) return false;
    for (size_t i = 0; i < items_.size(); ++i)
        if (!items_[i]->isEqual(theirs[i])) return false;
    return true;
}

void STArray::writeText(std::string& out) const
{
    out += '(';
    for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        items_[i]->writeText(out);
    }
    out += ')';
}

void STArray::writeReadable(std::string& out) const
{
    std::vector<std::string> texts;
    texts.reserve(items_.size());
    size_t width = 0;
    bool multiLine = false;
    for (const STObject* o : items_) {
        texts.push_back(o->readableText());
        // Each item counts its length plus one: "1", "22" and "333" sum to 9, well under the 70
        // that forces the broken form.
        width += texts.back().size() + 1;
        multiLine = multiLine || SpansLines(texts.back());
    }
    if (items_.size() < kOneLineElements && width < kOneLineWidth && !multiLine) {
        out += '(';
        for (size_t i = 0; i < texts.size(); ++i) {
            if (i) out += ", ";
            out += texts[i];
        }
        out += ')';
        return;
    }
    out += "(\r\n";
    for (size_t i = 0; i < texts.size(); ++i) {
        IndentLines(texts[i], out);
        if (i + 1 < texts.size()) out += ',';
        out += "\r\n";
    }
    out += ')';
}

}  // namespace tsrx
