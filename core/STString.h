#pragma once
// Narrow strings: the common currency of the conversion code. Written as an
// atom when every byte allows it, else quoted with escapes.
#include <string>
#include <string_view>

#include "core/STObject.h"

namespace tsrx {

class STString : public STObject {
public:
    static const STClass kClass;
    const STClass& classIdentity() const override { return kClass; }
    bool isEqual(const STObject* other) const override;
    void writeText(std::string& out) const override;
    void writeReadable(std::string& out) const override;

    const std::string& str() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    size_t length() const { return text_.size(); }

protected:
    STString(std::string text, STMode mode) : STObject(mode), text_(std::move(text)) {}
    std::string text_;
};

class STConstantString final : public STString {
public:
    static const STClass kClass;
    // Copies, or adopts a moved buffer.
    explicit STConstantString(std::string text, STMode mode = STOwned)
        : STString(std::move(text), mode)
    {
    }
    const STClass& classIdentity() const override { return kClass; }
};

class STMutableString final : public STString {
public:
    static const STClass kClass;
    explicit STMutableString(std::string text = {}, STMode mode = STOwned)
        : STString(std::move(text), mode)
    {
    }
    const STClass& classIdentity() const override { return kClass; }
    void append(std::string_view text) { text_.append(text); }
    void set(std::string text) { text_ = std::move(text); }
};

// A letter, digit, byte of 128 or above, '.', '-', '@' or '_'.
bool IsAtomChar(unsigned char c);
// The compact text of a string: atom or quoted.
void WriteStringText(std::string_view text, std::string& out);
// Strings of this many bytes or more are broken after each CR LF in the
// readable form.
constexpr size_t kReadableBreakLength = 1000;

}  // namespace tsrx
