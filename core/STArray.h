#pragma once
// Ordered arrays of retained objects: "(" values separated by "," ")".
#include <string>
#include <vector>

#include "core/STObject.h"

namespace tsrx {

class STArray final : public STObject {
public:
    static const STClass kClass;
    explicit STArray(STMode mode = STOwned) : STObject(mode) {}
    ~STArray() override;
    const STClass& classIdentity() const override { return kClass; }
    bool isEqual(const STObject* other) const override;
    void writeText(std::string& out) const override;
    void writeReadable(std::string& out) const override;

    // Retains the object.
    void add(STObject* object);
    size_t count() const { return items_.size(); }
    STObject* at(size_t index) const { return index < items_.size() ? items_[index] : nullptr; }
    void removeAt(size_t index);

private:
    std::vector<STObject*> items_;
};

// Puts two spaces before every line of a readable text.
void IndentLines(std::string_view text, std::string& out);
bool SpansLines(std::string_view text);

}  // namespace tsrx
