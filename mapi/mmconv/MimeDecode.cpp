/*
 * Decodes MIME part bodies piece by piece. GetDecodeInfo turns a part or a uuencoded block into a
 * decoding, a byte range and an upper bound on the output. DecodeMimeRange reads that range
 * through a reader callback one window at a time, passes each window through a MimeBodyDecoder and
 * hands the output to a sink. The decoder keeps state between Feed calls, so Finish must follow
 * the last Feed to flush it. Attachment names come from the file name or from RFC 2231 parameter
 * sections.
 */
#include "mapi/mmconv/MimeDecode.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <vector>

#include "core/HeaderWords.h"
#include "core/QuotedPrintable.h"
#include "core/STUTF8.h"
#include "mapi/Log.h"

namespace tsrx::mmconv {

namespace {

// Quoted-printable waits for a line end; a text without any is decoded in
// pieces of this size.
constexpr size_t kMaxPendingLine = 1 << 16;

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string PercentDecode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two hex digits after it, so "%2F" becomes the byte 0x2F. A '%' near the end
        // of the text or before non-hex characters is copied as is.
        if (text[i] == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The RFC 2231 sections of `base`* in order, joined; empty when there are none.
std::string Rfc2231Name(const std::vector<MimeParam>& params, std::string_view base)
{
    std::map<unsigned, std::pair<bool, std::string>> sections;
    for (const auto& param : params) {
        // Only parameters named base followed by '*' count, and the base is compared without case.
        // "filename*", "filename*0" and "filename*1*" match; plain "filename" does not.
        if (param.name.size() <= base.size() + 0 || !StartsWithNoCase(param.name, base) ||
            param.name[base.size()] != '*')
            continue;
        const std::string rest = param.name.substr(base.size() + 1);
        if (rest.empty()) {
            // "name*=": one encoded section without a number.
            sections.emplace(0, std::make_pair(true, param.value));
            continue;
        }
        unsigned number = 0;
        int used = 0;
        // For "0*", sscanf reads 0 and uses one character, which leaves the tail "*" that marks
        // the section as percent-encoded. Any other tail drops the parameter.
        if (std::sscanf(rest.c_str(), "%u%n", &number, &used) != 1) continue;
        const std::string tail = rest.substr(static_cast<size_t>(used));
        if (!tail.empty() && tail != "*") continue;
        // The map orders sections by number, and emplace keeps the first of any duplicates.
        sections.emplace(number, std::make_pair(!tail.empty(), param.value));
    }
    if (sections.empty() || sections.begin()->first != 0) return {};
    std::string charset;
    std::string bytes;
    unsigned expected = 0;
    for (const auto& [number, section] : sections) {
        if (number != expected++) break;  // a missing section ends the name
        std::string_view value = section.second;
        if (!section.first) {
            bytes += value;
            continue;
        }
        // Only an encoded section 0 may open with charset'language'. The charset is kept and the
        // language is dropped; without two quotes, the whole value is treated as data.
        if (number == 0) {
            const size_t first = value.find('\'');
            const size_t second =
                first == std::string_view::npos ? first : value.find('\'', first + 1);
            if (second != std::string_view::npos) {
                charset = std::string(value.substr(0, first));
                value.remove_prefix(second + 1);
            }
        }
        bytes += PercentDecode(value);
    }
    // Without a declared charset the bytes are taken as UTF-8. The charset also applies to
    // unencoded sections.
    return charset.empty() ? ToUtf8(bytes, "utf-8") : ToUtf8(bytes, charset);
}

}  // namespace

MimeDecoding DecodingFor(std::string_view encoding)
{
    // Names compare without case, and any other encoding copies the bytes unchanged.
    if (EqualsNoCase(encoding, "quoted-printable")) return MimeDecoding::QuotedPrintable;
    if (EqualsNoCase(encoding, "base64")) return MimeDecoding::Base64;
    if (EqualsNoCase(encoding, "x-uuencode") || EqualsNoCase(encoding, "x-uue") ||
        EqualsNoCase(encoding, "uuencode"))
        return MimeDecoding::Uuencode;
    return MimeDecoding::Copy;
}

namespace {
uint64_t DecodedBound(MimeDecoding decoding, uint64_t length)
{
    switch (decoding) {
    // Every four encoded characters give at most three bytes, plus three for a trailing group, so
    // 100 encoded bytes bound the output at 78.
    case MimeDecoding::Base64: return length / 4 * 3 + 3;
    case MimeDecoding::Uuencode: return length / 4 * 3 + 3;
    default: return length;
    }
}
}  // namespace

MimeDecodeInfo GetDecodeInfo(const MimePartInfo& part)
{
    MimeDecodeInfo info;
    info.decoding = DecodingFor(part.transferEncoding);
    info.start = part.bodyStart;
    uint64_t end = part.end;
    // The body stops where its first uuencoded block starts: bodyStart 100, end 500 and a block at
    // 300 give length 200. An end at or before the start gives 0.
    if (!part.uuencodedBlocks.empty()) end = std::min(end, part.uuencodedBlocks.front().start);
    info.length = end > info.start ? end - info.start : 0;
    info.decodedBound = DecodedBound(info.decoding, info.length);
    return info;
}

MimeDecodeInfo GetDecodeInfo(const UuencodedBlock& block)
{
    MimeDecodeInfo info;
    info.decoding = MimeDecoding::Uuencode;
    info.start = block.start;
    info.length = block.end > block.start ? block.end - block.start : 0;
    info.decodedBound = DecodedBound(info.decoding, info.length);
    return info;
}

void MimeBodyDecoder::Feed(std::string_view encoded, std::string& out)
{
    switch (m_decoding) {
    case MimeDecoding::Copy: out.append(encoded); break;
    case MimeDecoding::Base64: Base64(encoded, out, false); break;
    case MimeDecoding::QuotedPrintable: QuotedPrintable(encoded, out, false); break;
    case MimeDecoding::Uuencode: Uuencode(encoded, out, false); break;
    }
}

void MimeBodyDecoder::Finish(std::string& out)
{
    switch (m_decoding) {
    case MimeDecoding::Copy: break;
    case MimeDecoding::Base64: Base64({}, out, true); break;
    case MimeDecoding::QuotedPrintable: QuotedPrintable({}, out, true); break;
    case MimeDecoding::Uuencode: Uuencode({}, out, true); break;
    }
}

void MimeBodyDecoder::Base64(std::string_view encoded, std::string& out, bool final)
{
    // Quartets are decoded as they complete; the state between pieces is
    // the bits of an unfinished quartet.
    static const auto kValues = [] {
        std::array<int8_t, 256> values{};
        values.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            values[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
        return values;
    }();
    const size_t start = out.size();
    // The buffer grows by the most this piece can yield, then is cut back to what was actually
    // written.
    out.resize(start + encoded.size() / 4 * 3 + 3);
    char* write = out.data() + start;
    uint32_t bits = m_bits;
    int count = m_count;
    for (size_t i = 0; i < encoded.size() && !m_done; ++i) {
        const unsigned char c = static_cast<unsigned char>(encoded[i]);
        const int value = kValues[c];
        // Line breaks and other characters outside the alphabet are skipped. '=' marks the end,
        // and everything after it, in this piece or later ones, is ignored.
        if (value < 0) {
            if (c == '=') m_done = true;
            continue;
        }
        // Four 6-bit values fill 24 bits, which are written as three bytes, high byte first.
        bits = bits << 6 | static_cast<uint32_t>(value);
        if (++count == 4) {
            *write++ = static_cast<char>(bits >> 16);
            *write++ = static_cast<char>(bits >> 8);
            *write++ = static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    }
    out.resize(static_cast<size_t>(write - out.data()));
    m_bits = bits;
    m_count = count;
    if ((m_done || final) && m_count > 0) {
        // A final group of two or three characters holds one or two bytes.
        if (m_count >= 2) out += static_cast<char>(m_count == 2 ? m_bits >> 4 : m_bits >> 10);
        if (m_count == 3) out += static_cast<char>(m_bits >> 2);
        m_bits = 0;
        m_count = 0;
    }
}

void MimeBodyDecoder::QuotedPrintable(std::string_view encoded, std::string& out, bool final)
{
    // Decoding stops at the last line end, so no escape or soft break is split across pieces; the
    // rest waits in m_pending.
    m_pending.append(encoded);
    size_t cut = m_pending.size();
    // On the final call cut stays at the whole buffer, so everything held is decoded.
    if (!final) {
        const size_t lineEnd = m_pending.rfind('\n');
        if (lineEnd != std::string::npos) {
            cut = lineEnd + 1;
        } else if (m_pending.size() < kMaxPendingLine) {
            return;
        } else {
            // Never split an "=XX" escape or a soft break.
            if (cut >= 1 && m_pending[cut - 1] == '=')
                cut -= 1;
            else if (cut >= 2 && m_pending[cut - 2] == '=')
                cut -= 2;
        }
    }
    QPDecode(std::string_view(m_pending).substr(0, cut), out);
    m_pending.erase(0, cut);
}

void MimeBodyDecoder::UuLine(std::string_view line, std::string& out)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!m_uuBegun) {
        m_uuBegun = line.starts_with("begin ");
        return;
    }
    if (line.starts_with("end") || line.empty()) {
        if (line.starts_with("end")) m_done = true;
        return;
    }
    // The first character gives the byte count as (c - 0x20) & 0x3F, so 'M' gives 45 and '`' gives
    // 0.
    const size_t count = static_cast<size_t>((line[0] - 0x20) & 0x3F);
    size_t written = 0;
    auto value = [&](size_t i) -> unsigned {
        // Characters past the end of the line read as 0, so a short last group still yields its
        // bytes up to the count.
        return i < line.size() ? static_cast<unsigned>((line[i] - 0x20) & 0x3F) : 0;
    };
    for (size_t i = 1; written < count && i < line.size(); i += 4) {
        const unsigned bits =
            value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
        for (int shift = 16; shift >= 0 && written < count; shift -= 8, ++written)
            out += static_cast<char>((bits >> shift) & 0xFF);
    }
}

void MimeBodyDecoder::Uuencode(std::string_view encoded, std::string& out, bool final)
{
    m_pending.append(encoded);
    size_t start = 0;
    // Whole lines are decoded until an "end" line. A final call also decodes a last line that has
    // no line end.
    for (size_t lineEnd; !m_done && (lineEnd = m_pending.find('\n', start)) != std::string::npos;
         start = lineEnd + 1)
        UuLine(std::string_view(m_pending).substr(start, lineEnd - start), out);
    if (final && !m_done && start < m_pending.size())
        UuLine(std::string_view(m_pending).substr(start), out);
    // After the end or the final call nothing is kept; otherwise only the unfinished last line
    // stays.
    if (m_done || final)
        m_pending.clear();
    else
        m_pending.erase(0, start);
    // A uuencoded line is short; anything longer is not one.
    if (m_pending.size() > kMaxPendingLine) m_pending.clear();
}

HRESULT DecodeMimeRange(const MimeReader& read, const MimeDecodeInfo& info, const MimeSink& sink)
{
    MimeBodyDecoder decoder(info.decoding);
    std::vector<char> window(kMimeWindow);
    std::string decoded;
    uint64_t offset = info.start;
    const uint64_t end = info.start + info.length;
    while (offset < end) {
        // Reads at most one window at a time, and a short read advances the offset only by what
        // arrived.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(window.size(), end - offset));
        const int64_t got = read(offset, window.data(), want);
        // A read of zero or less before the range ends fails the whole decode.
        if (got <= 0) return TSRX_FAIL(E_FAIL, "the message ended inside a part");
        decoded.clear();
        decoder.Feed(std::string_view(window.data(), static_cast<size_t>(got)), decoded);
        if (!decoded.empty()) {
            const HRESULT hr = sink(decoded);
            if (TSRX_FAILED(hr)) return hr;
        }
        offset += static_cast<uint64_t>(got);
    }
    decoded.clear();
    // Finish flushes what the decoder still holds, such as a last base64 group or a
    // quoted-printable line without an end.
    decoder.Finish(decoded);
    return decoded.empty() ? S_OK : sink(decoded);
}

std::string MimeAttachName(const MimePartInfo& part)
{
    // A plain file name wins and is decoded from encoded words. Next come the RFC 2231 sections of
    // the disposition's filename, then those of the type's name; the result is empty when all are
    // missing.
    if (!part.fileName.empty()) return DecodeHeaderToUtf8(part.fileName);
    std::string name = Rfc2231Name(part.dispositionParams, "filename");
    if (name.empty()) name = Rfc2231Name(part.typeParams, "name");
    return name;
}

}  // namespace tsrx::mmconv
