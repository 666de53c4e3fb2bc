/*
 * Byte objects hold their bytes by value, and STMutableData adds appending. Its class names STData
 * as its parent, so isKindOf and equality treat both as byte data.
 */
#pragma once
// Byte arrays; written as "[" Base64 "]".
#include <string>
#include <string_view>

#include "core/STObject.h"

namespace tsrx {

class STData : public STObject {
public:
    static const STClass kClass;
    explicit STData(std::string bytes, STMode mode = STOwned)
        : STObject(mode), bytes_(std::move(bytes))
    {
    }
    const STClass& classIdentity() const override { return kClass; }
    bool isEqual(const STObject* other) const override;
    void writeText(std::string& out) const override;
    // The readable form is the same bracketed Base64 as the compact form.
    void writeReadable(std::string& out) const override { writeText(out); }

    const std::string& bytes() const { return bytes_; }
    size_t length() const { return bytes_.size(); }

protected:
    // Protected so that STMutableData::append can grow it in place.
    std::string bytes_;
};

class STMutableData final : public STData {
public:
    static const STClass kClass;
    explicit STMutableData(std::string bytes = {}, STMode mode = STOwned)
        : STData(std::move(bytes), mode)
    {
    }
    const STClass& classIdentity() const override { return kClass; }
    void append(std::string_view bytes) { bytes_.append(bytes); }
};

}  // namespace tsrx
