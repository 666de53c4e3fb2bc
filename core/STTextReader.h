#pragma once
// Reads values from their text form. On failure a reader returns null and
// points `error` at one of the static error strings (never released).
#include <string>
#include <string_view>

#include "core/HResult.h"
#include "core/STObject.h"

namespace tsrx {

class STData;

class STTextReader {
public:
    // `terminated`: the text came NUL-terminated, which also lets a time
    // stamp separate date and time by a space. `spacesOnly`: only spaces
    // separate tokens.
    STTextReader(const char* begin, const char* end, bool terminated = false,
                 bool spacesOnly = false);

    // Each returns a new object (count 1) or null with error() set.
    STObject* readValue();
    STObject* readString();
    STObject* readNumber();
    STObject* readDate();
    STObject* readData();
    STObject* readArray();
    STObject* readDictionary();
    // One value and nothing but white space after it.
    STObject* readWhole();

    const STString* error() const { return error_; }
    const char* position() const { return p_; }

private:
    void skipSpace();
    char peek(size_t ahead = 0) const { return p_ + ahead < end_ ? p_[ahead] : '\0'; }
    STObject* fail(const STString* error);
    bool readStringText(std::string& text);
    bool readQuoted(std::string& text);
    bool readUnsigned(int& value, int& digits, int maxDigits);

    const char* p_;
    const char* end_;
    bool terminated_;
    bool spacesOnly_;
    int depth_ = 0;
    const STString* error_ = nullptr;
};

// The whole-text readers. With `autorelease` the object is handed out
// autoreleased, otherwise with count 1.
STObject* ReadObject(const char* text, const STString** error, bool autorelease = false);
STObject* ReadObject(const char* begin, const char* end, const STString** error,
                     bool autorelease = false, bool spacesOnly = false);
STObject* ReadObject(const STData& data, const STString** error, bool autorelease = false);
STObject* ReadObjectFromFile(const std::string& path, const STString** error,
                             bool autorelease = false);

// For HRESULT callers: E_FAIL with the reader's error as error text.
HRESULT ReadValue(std::string_view text, STRef<STObject>& value);

}  // namespace tsrx
