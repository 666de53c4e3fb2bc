/*
 * Declares two final value objects, a signed 64-bit number and a 32-bit count of seconds. Each one
 * equals only an object of its own class that holds the same value. Each writes the same text for
 * its compact and readable forms.
 */
#pragma once
// Signed 64-bit numbers ("#" decimal) and time stamps ("#T" then
// DD-MM-YYYY_HH:MM:SS, seconds since 1970 as 32 bits).
#include <cstdint>
#include <string>

#include "core/STObject.h"

namespace tsrx {

class STNumber final : public STObject {
public:
    static const STClass kClass;
    explicit STNumber(int64_t value, STMode mode = STOwned) : STObject(mode), value_(value) {}
    const STClass& classIdentity() const override { return kClass; }
    bool isEqual(const STObject* other) const override;
    void writeText(std::string& out) const override;
    void writeReadable(std::string& out) const override { writeText(out); }
    int64_t value() const { return value_; }

private:
    int64_t value_;
};

class STDate final : public STObject {
public:
    static const STClass kClass;
    explicit STDate(uint32_t seconds, STMode mode = STOwned) : STObject(mode), seconds_(seconds) {}
    const STClass& classIdentity() const override { return kClass; }
    bool isEqual(const STObject* other) const override;
    void writeText(std::string& out) const override;
    void writeReadable(std::string& out) const override { writeText(out); }
    uint32_t seconds() const { return seconds_; }

private:
    // Unsigned, so it cannot hold instants before 1970.
    uint32_t seconds_;
};

}  // namespace tsrx
