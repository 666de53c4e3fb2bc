#include "mapi/host/CompressedRtf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/Stream.h"

namespace tsrx::host {

namespace {

constexpr size_t kDictionarySize = 4096;
constexpr size_t kHeaderSize = 16;
constexpr size_t kMaxMatch = 17;  // four bits of length, plus two
constexpr size_t kMinMatch = 2;
constexpr std::string_view kPreload =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(kPreload.size() == 207);

constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = value & 1 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        table[i] = value;
    }
    return table;
}
constexpr auto kCrcTable = MakeCrcTable();

uint32_t Get32(std::string_view data, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
}

void Put32(std::string& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

std::string Header(uint32_t dataSize, uint32_t rawSize, uint32_t kind)
{
    std::string out(kHeaderSize, '\0');
    Put32(out, 0, dataSize + 12);
    Put32(out, 4, rawSize);
    Put32(out, 8, kind);
    return out;
}

struct Dictionary {
    std::array<char, kDictionarySize> bytes{};
    size_t write = kPreload.size();

    Dictionary() { std::memcpy(bytes.data(), kPreload.data(), kPreload.size()); }
    void Put(char c)
    {
        bytes[write] = c;
        write = (write + 1) % kDictionarySize;
    }
};

// Candidate positions by the two bytes they start with; stale entries are
// harmless because every candidate is compared byte by byte.
// One index serves every text a thread compresses: emptying it touches only
// the heads in use, where a new one would clear all 65,536.
class MatchIndex {
public:
    MatchIndex() { m_head.fill(kNone); }
    void Reset()
    {
        for (uint16_t key : m_used)
            m_head[key] = kNone;
        m_used.clear();
    }
    void Insert(const Dictionary& dictionary, size_t at)
    {
        const size_t key = Key(dictionary.bytes[at], dictionary.bytes[(at + 1) % kDictionarySize]);
        if (m_head[key] == kNone) m_used.push_back(static_cast<uint16_t>(key));
        m_previous[at] = m_head[key];
        m_head[key] = static_cast<uint16_t>(at);
    }
    uint16_t First(char a, char b) const { return m_head[Key(a, b)]; }
    uint16_t Previous(uint16_t at) const { return m_previous[at]; }
    static constexpr uint16_t kNone = 0xFFFF;

private:
    static size_t Key(char a, char b)
    {
        return static_cast<unsigned char>(a) << 8 | static_cast<unsigned char>(b);
    }
    std::array<uint16_t, 65536> m_head;
    std::array<uint16_t, kDictionarySize> m_previous{};
    std::vector<uint16_t> m_used;
};

}  // namespace

uint32_t RtfCrc(std::string_view data, uint32_t crc)
{
    for (unsigned char c : data)
        crc = kCrcTable[(crc ^ c) & 0xFF] ^ (crc >> 8);
    return crc;
}

namespace {

// Decompresses data (what follows the header) into rtf, at most rawSize
// bytes of it. Cut short: S_FALSE with the text so far.
HRESULT Inflate(std::string_view data, uint32_t rawSize, std::string& rtf)
{
    // A byte of input gives at most 8.5 of output (a two-byte reference
    // copies up to 17), so that bound caps the room a lying header asks.
    const size_t room = std::min<size_t>(rawSize, 9 * data.size());
    rtf.resize(room);
    char* const out = rtf.data();
    size_t written = 0;
    auto finish = [&rtf, &written](HRESULT hr) {
        rtf.resize(written);
        return hr;
    };
    Dictionary dictionary;
    size_t at = 0;
    while (at < data.size()) {
        const unsigned control = static_cast<unsigned char>(data[at++]);
        for (int bit = 0; bit < 8 && at < data.size(); ++bit) {
            if (!(control & (1u << bit))) {
                const char c = data[at++];
                if (written < room) out[written++] = c;
                dictionary.Put(c);
            } else {
                if (at + 2 > data.size()) return finish(S_FALSE);
                const unsigned reference = static_cast<unsigned char>(data[at]) << 8 |
                                           static_cast<unsigned char>(data[at + 1]);
                at += 2;
                size_t offset = reference >> 4;
                if (offset == dictionary.write) return finish(S_OK);
                for (size_t n = (reference & 0xF) + kMinMatch; n > 0 && written < room; --n) {
                    const char c = dictionary.bytes[offset];
                    offset = (offset + 1) % kDictionarySize;
                    out[written++] = c;
                    dictionary.Put(c);
                }
            }
            // Stop at the declared size: a stream cannot grow past it.
            if (written >= rawSize) return finish(S_OK);
        }
    }
    return finish(S_OK);
}

// Reads the stored form: the whole of it (its size must fit the bytes,
// its CRC must match, and data cut short is damage), or only a look at its
// first bytes (what is there, up to limit bytes of text, unchecked: the CRC
// covers bytes it never sees, and what was not read may cut the last
// reference short).
HRESULT ReadStored(std::string_view stored, bool whole, size_t limit, std::string& rtf)
{
    rtf.clear();
    if (stored.size() < kHeaderSize)
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "compressed RTF shorter than its header");
    const uint64_t compressedSize = Get32(stored, 0);
    const uint32_t rawSize = static_cast<uint32_t>(std::min<size_t>(Get32(stored, 4), limit));
    const uint32_t kind = Get32(stored, 8);
    if (compressedSize < 12 || (whole && compressedSize + 4 > stored.size()))
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "compressed RTF size does not fit its data");
    const std::string_view data = stored.substr(
        kHeaderSize, std::min<uint64_t>(compressedSize - 12, stored.size() - kHeaderSize));
    if (kind == kRtfUncompressed) {
        rtf.assign(data.substr(0, rawSize));
        return S_OK;
    }
    if (kind != kRtfCompressed)
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "compressed RTF of an unknown kind");
    if (whole && RtfCrc(data) != Get32(stored, 12))
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "compressed RTF fails its CRC");
    if (Inflate(data, rawSize, rtf) == S_FALSE && whole)
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "compressed RTF cut short");
    return S_OK;
}

}  // namespace

HRESULT DecompressRtf(std::string_view stored, std::string& rtf)
{
    return ReadStored(stored, true, SIZE_MAX, rtf);
}

HRESULT PeekRtf(std::string_view storedStart, size_t limit, std::string& rtf)
{
    return ReadStored(storedStart, false, limit, rtf);
}

std::string CompressRtf(std::string_view rtf)
{
    Dictionary dictionary;
    thread_local const std::unique_ptr<MatchIndex> reused = std::make_unique<MatchIndex>();
    MatchIndex& index = *reused;
    index.Reset();
    for (size_t i = 0; i + 1 < kPreload.size(); ++i)
        index.Insert(dictionary, i);
    std::string data;
    data.reserve(rtf.size() + rtf.size() / 8 + 4);  // the most the tokens take
    size_t controlAt = 0;
    int bit = 8;
    auto token = [&](bool reference) {
        if (bit == 8) {
            controlAt = data.size();
            data += '\0';
            bit = 0;
        }
        if (reference) data[controlAt] = static_cast<char>(data[controlAt] | (1 << bit));
        ++bit;
    };
    size_t pos = 0;
    while (pos < rtf.size()) {
        size_t bestLength = 0;
        size_t bestOffset = 0;
        if (pos + 1 < rtf.size()) {
            // A short chain walk finds nearly every long match; RTF repeats
            // itself in control words close together.
            int tries = 8;
            for (uint16_t candidate = index.First(rtf[pos], rtf[pos + 1]);
                 candidate != MatchIndex::kNone && tries-- > 0;
                 candidate = index.Previous(candidate)) {
                if (candidate == dictionary.write) continue;
                const size_t limit = std::min(kMaxMatch, rtf.size() - pos);
                // How many bytes the candidate has before it reaches the
                // write position.
                const size_t room =
                    (dictionary.write + kDictionarySize - candidate) % kDictionarySize;
                size_t length = 0;
                if (room >= limit) {
                    while (length < limit &&
                           dictionary.bytes[(candidate + length) % kDictionarySize] ==
                               rtf[pos + length])
                        ++length;
                } else {
                    // A match may run into the bytes it is itself writing.
                    while (length < limit) {
                        const size_t slot = (candidate + length) % kDictionarySize;
                        const size_t ahead =
                            (slot + kDictionarySize - dictionary.write) % kDictionarySize;
                        const char c = ahead < length ? rtf[pos + ahead] : dictionary.bytes[slot];
                        if (c != rtf[pos + length]) break;
                        ++length;
                    }
                }
                // Of equal matches the lowest offset wins, as in the published examples.
                if (length > bestLength || (length == bestLength && candidate < bestOffset)) {
                    bestLength = length;
                    bestOffset = candidate;
                }
                if (bestLength == kMaxMatch) break;
            }
        }
        const size_t count = bestLength >= kMinMatch ? bestLength : 1;
        if (bestLength >= kMinMatch) {
            token(true);
            const unsigned reference =
                static_cast<unsigned>(bestOffset << 4 | (bestLength - kMinMatch));
            data += static_cast<char>(reference >> 8);
            data += static_cast<char>(reference & 0xFF);
        } else {
            token(false);
            data += rtf[pos];
        }
        for (size_t i = 0; i < count; ++i) {
            const size_t written = dictionary.write;
            dictionary.Put(rtf[pos + i]);
            // The pair that ends at the byte just written is now complete.
            index.Insert(dictionary, (written + kDictionarySize - 1) % kDictionarySize);
        }
        pos += count;
    }
    token(true);
    const unsigned end = static_cast<unsigned>(dictionary.write << 4);
    data += static_cast<char>(end >> 8);
    data += static_cast<char>(end & 0xFF);
    std::string out = Header(static_cast<uint32_t>(data.size()), static_cast<uint32_t>(rtf.size()),
                             kRtfCompressed);
    Put32(out, 12, RtfCrc(data));
    out += data;
    return out;
}

std::string StoreRtfUncompressed(std::string_view rtf)
{
    const auto size = static_cast<uint32_t>(rtf.size());
    return Header(size, size, kRtfUncompressed) + std::string(rtf);
}

}  // namespace tsrx::host

HRESULT WrapCompressedRTFStream(LPSTREAM lpCompressedRTFStream, ULONG ulFlags,
                                LPSTREAM* lpUncompressedRTFStream)
{
    using namespace tsrx::host;
    if (!lpCompressedRTFStream || !lpUncompressedRTFStream)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no stream to wrap");
    *lpUncompressedRTFStream = nullptr;
    if (!(ulFlags & MAPI_MODIFY)) {
        LARGE_INTEGER start{};
        HRESULT hr = lpCompressedRTFStream->Seek(start, STREAM_SEEK_SET, nullptr);
        std::string stored;
        if (SUCCEEDED(hr)) hr = ReadAll(lpCompressedRTFStream, stored);
        std::string rtf;
        if (SUCCEEDED(hr) && !stored.empty()) hr = DecompressRtf(stored, rtf);
        if (SUCCEEDED(hr))
            hr = CreateMemoryStream(std::move(rtf), nullptr, lpUncompressedRTFStream);
        if (TSRX_FAILED(hr)) return hr;
        return S_OK;
    }
    ComPtr<IStream> target(lpCompressedRTFStream, true);
    const bool uncompressed = (ulFlags & STORE_UNCOMPRESSED_RTF) != 0;
    auto commit = [target, uncompressed](const SharedBytes& rtf) -> HRESULT {
        const std::string stored =
            uncompressed ? StoreRtfUncompressed(rtf->View()) : CompressRtf(rtf->View());
        LARGE_INTEGER start{};
        ULARGE_INTEGER size{};
        size.QuadPart = stored.size();
        HRESULT hr = target->Seek(start, STREAM_SEEK_SET, nullptr);
        if (SUCCEEDED(hr)) hr = target->SetSize(size);
        if (SUCCEEDED(hr)) hr = WriteAll(target.Get(), stored.data(), stored.size());
        if (SUCCEEDED(hr)) hr = target->Commit(0);
        return hr;
    };
    const HRESULT hr = CreateMemoryStream({}, commit, lpUncompressedRTFStream);
    if (TSRX_FAILED(hr)) return hr;
    return S_OK;
}
