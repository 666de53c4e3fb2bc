// Opens a damaged cache file and walks it: the checker, every stream it
// finds, and a write, a truncation and a free on the first of them. Errors
// are expected; a crash, a hang or a read outside the file is a fault.
//
// Input starting with an even byte is the file itself. Input starting with an
// odd byte patches a valid file with several streams: each following group
// of five bytes is an offset (four bytes, little-endian, taken modulo the
// file size) and the byte to put there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mapi/tsrxp32/cache/StreamDatabase.h"
#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

using namespace tsrx;

namespace {

class CFuzzDatabase : public CStreamDatabase {
protected:
    HRESULT Lock(int, const char*) override
    {
        lock_.Lock();
        return S_OK;
    }
    void Unlock() override { lock_.Unlock(); }

private:
    platform::CCriticalSection lock_;
};

std::string FilePath()
{
    static const std::string path = platform::JoinPath(
        platform::TempFolder(),
        "tsrx-fuzz-cache-" + std::to_string(platform::GetCurrentProcessId()) + ".dat");
    return path;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    platform::CFile file;
    if (FAILED(file.OpenFile(path, platform::CFile::Open::CreateAlways, true))) return false;
    return size == 0 || SUCCEEDED(file.WriteAt(0, data, size));
}

// A file with a reference list at the root and streams of one, two and many
// blocks, one of them freed.
const std::string& ValidFile()
{
    static const std::string bytes = [] {
        std::string path = FilePath() + ".valid";
        std::string data;
        {
            CFuzzDatabase db;
            StreamRef list = 0;
            if (db.Init(path, CStreamDatabase::kCreateAlways) != S_FALSE ||
                FAILED(db.CreateStream(kReferenceListStreamType, 0, &list)))
                return data;
            db.SetRootBlock(list);
            for (uint32_t size : {100u, 5000u, 30000u, 9000u}) {
                StreamRef ref = 0;
                if (FAILED(db.CreateStream(3, list, &ref))) return data;
                std::vector<uint8_t> fill(size, static_cast<uint8_t>(size));
                db.WriteStream(ref, 0, fill.data(), size, false, nullptr);
                uint8_t raw[8];
                for (int i = 0; i < 8; ++i)
                    raw[i] = static_cast<uint8_t>(ref >> (8 * i));
                db.WriteStream(list, kAppendOffset, raw, 8, false, nullptr);
                if (size == 9000) db.FreeStream(ref);
            }
        }
        platform::ReadWholeFile(path, data);
        platform::RemoveFile(path);
        return data;
    }();
    return bytes;
}

void Walk(const std::string& path)
{
    CFuzzDatabase db;
    if (db.Init(path, CStreamDatabase::kOpenExisting) != S_OK) return;
    StreamCheckReport report;
    if (FAILED(CheckStreamDatabase(db, WalkReferenceLists, report))) return;
    StreamRef root = 0;
    if (db.GetRootBlock(&root) != S_OK) return;
    std::vector<StreamRef> refs{root};
    StreamHeader header;
    if (SUCCEEDED(db.ReadStreamHeader(root, header.raw, kStreamHeaderSize)))
        WalkReferenceLists(db, root, header, refs);
    std::vector<uint8_t> buffer(64 * 1024);
    for (StreamRef ref : refs) {
        uint32_t read = 0;
        db.ReadStream(ref, 0, buffer.data(), static_cast<uint32_t>(buffer.size()), &read);
        db.ReadStream(ref, 5000, buffer.data(), 100, &read);
        db.ReadBlock(ref, buffer.data(), 0);
    }
    StreamRef first = refs.back();
    db.WriteStream(first, kAppendOffset, buffer.data(), 5000, false, nullptr);
    db.WriteStream(first, 10, buffer.data(), 10, true, nullptr);
    db.SetStreamSize(first, 9000);
    db.FreeStream(first);
    StreamRef created = 0;
    if (SUCCEEDED(db.CreateStream(4, 0, &created)))
        db.WriteStream(created, 0, buffer.data(), 10000, false, nullptr);
    CheckStreamDatabase(db, WalkReferenceLists, report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    std::string path = FilePath();
    if (data[0] % 2 == 0) {
        if (!WriteFile(path, data + 1, size - 1)) return 0;
    } else {
        std::string file = ValidFile();
        if (file.empty()) return 0;
        for (size_t at = 1; at + 5 <= size; at += 5) {
            uint32_t offset = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 |
                              uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 24;
            file[offset % file.size()] = static_cast<char>(data[at + 4]);
        }
        if (!WriteFile(path, reinterpret_cast<const uint8_t*>(file.data()), file.size())) return 0;
    }
    Walk(path);
    platform::RemoveFile(path);
    return 0;
}
