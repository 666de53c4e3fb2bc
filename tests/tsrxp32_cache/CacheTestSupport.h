#pragma once
// A test owner for the stream database, and helpers to look at and patch
// the raw bytes of a cache file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mapi/tsrxp32/cache/StreamDatabase.h"
#include "platform/Files.h"
#include "platform/Thread.h"

namespace tsrx::test {

// Exit code of a process that stopped itself before a write.
constexpr int kStoppedBeforeWrite = 77;

// An owner whose lock is a critical section, counting how deep it is held;
// it can stop the process before a given write.
class CTestDatabase : public CStreamDatabase {
public:
    int depth = 0;
    int locks = 0;
    int64_t writesLeft = -1;  // the process ends before write number writesLeft + 1
    int slowWrites = 0;       // so many writes take 2.1 seconds
    int unlockedWrites = 0;   // writes made outside the owner's lock

protected:
    HRESULT Lock(int, const char*) override
    {
        lock_.Lock();
        ++depth;
        ++locks;
        return S_OK;
    }
    void Unlock() override
    {
        --depth;
        lock_.Unlock();
    }
    void WillWrite() override
    {
        if (writesLeft == 0) std::_Exit(kStoppedBeforeWrite);
        if (writesLeft > 0) --writesLeft;
        if (depth == 0) ++unlockedWrites;
        if (slowWrites > 0) {
            --slowWrites;
            platform::Sleep(2100);
        }
    }

private:
    platform::CCriticalSection lock_;
};

inline std::string FileBytes(const std::string& path)
{
    std::string data;
    EXPECT_EQ(platform::ReadWholeFile(path, data), S_OK);
    return data;
}

inline uint64_t FileSize(const std::string& path) { return FileBytes(path).size(); }

inline uint32_t Le32(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

inline uint16_t Le16(const std::string& bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// Overwrites bytes of a closed file in place.
inline void PatchFile(const std::string& path, uint64_t at, const std::string& bytes)
{
    platform::CFile file;
    ASSERT_EQ(file.OpenFile(path, platform::CFile::Open::Existing, true), S_OK);
    ASSERT_EQ(file.WriteAt(at, bytes.data(), bytes.size()), S_OK);
}

inline std::string Le32Bytes(uint32_t v)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

// Deterministic content: byte at position pos of a write made with seed.
inline uint8_t PatternByte(uint32_t seed, uint64_t pos)
{
    uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ull + pos * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    x *= 0x94D049BB133111EBull;
    return static_cast<uint8_t>(x >> 32);
}

inline std::vector<uint8_t> Pattern(uint32_t seed, uint64_t from, size_t count)
{
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = PatternByte(seed, from + i);
    return out;
}

inline std::vector<uint8_t> ReadAll(CStreamDatabase& db, StreamRef ref, HRESULT* result = nullptr)
{
    StreamHeader header;
    HRESULT hr = db.ReadStreamHeader(ref, header.raw, kStreamHeaderSize);
    std::vector<uint8_t> data;
    if (SUCCEEDED(hr)) {
        data.resize(header.Length());
        uint32_t read = 0;
        hr = db.ReadStream(ref, 0, data.data(), header.Length(), &read);
        data.resize(read);
    }
    if (result) *result = hr;
    return data;
}

inline StreamHeader HeaderOf(CStreamDatabase& db, StreamRef ref)
{
    StreamHeader header;
    EXPECT_EQ(db.ReadStreamHeader(ref, header.raw, kStreamHeaderSize), S_OK);
    return header;
}

}  // namespace tsrx::test
