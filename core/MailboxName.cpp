/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7. Printable ASCII stands for
 * itself, with '&' written as '&-'. Any other run of characters becomes UTF-16 units packed six
 * bits per character between '&' and '-'. Both directions append to the caller's string; on
 * failure they cut it back to its starting length before writing their fallback.
 */
#include "core/MailboxName.h"

#include <array>

#include "core/Hex.h"
#include "core/Unicode.h"

namespace tsrx {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Maps each alphabet character to its six-bit value and every other byte to -1, so the decoder
// rejects a stray byte with one lookup.
constexpr std::array<int8_t, 256> MakeDecode()
{
    std::array<int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecode();

// Printable ASCII other than "&" stands for itself.
bool Direct(char32_t c) { return c >= 0x20 && c <= 0x7E; }

// Bits carry over across units. E.g. the single unit 0x00E9 gives 16 bits: two full sixes, then
// four left over and padded with two zeros, written as '&AOk-'.
void FlushRun(const std::u16string& run, std::string& out)
{
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (char16_t unit : run) {
        bits = bits << 16 | unit;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[bits >> count & 63];
        }
    }
    if (count > 0) out += kAlphabet[bits << (6 - count) & 63];
    out += '-';
}

}  // namespace

bool MailboxNameEncode(std::string_view utf8, std::string& out)
{
    const size_t start = out.size();
    bool encoded = false;
    std::u16string run;
    size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t c;
        // Invalid UTF-8 discards everything this call has written and switches to the fallback,
        // which still counts as a change.
        if (!NextUtf8(utf8, pos, c)) {
            out.resize(start);
            out += "-BAD-";
            out += HexEncode(utf8, true);
            return true;
        }
        if (Direct(c)) {
            if (!run.empty()) {
                FlushRun(run, out);
                run.clear();
            }
            out += static_cast<char>(c);
            if (c == '&') {
                out += '-';
                encoded = true;
            }
            continue;
        }
        encoded = true;
        // Characters above the BMP go in as a surrogate pair; e.g. U+1F600 gives 0xD83D 0xDE00.
        if (c >= 0x10000) {
            run += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            run += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            run += static_cast<char16_t>(c);
        }
    }
    if (!run.empty()) FlushRun(run, out);
    return encoded;
}

std::string MailboxNameEncode(std::string_view utf8)
{
    std::string out;
    MailboxNameEncode(utf8, out);
    return out;
}

bool MailboxNameDecode(std::string_view name, std::string& utf8)
{
    const size_t start = utf8.size();
    const auto fail = [&] {
        utf8.resize(start);
        utf8.append(name);
        return false;
    };
    size_t i = 0;
    while (i < name.size()) {
        const char c = name[i++];
        if (c != '&') {
            utf8 += c;
            continue;
        }
        // '&-' decodes to '&'; any other '&' opens a shifted run that must end with '-'.
        if (i < name.size() && name[i] == '-') {
            utf8 += '&';
            ++i;
            continue;
        }
        uint32_t bits = 0;
        int count = 0;
        char16_t high = 0;
        bool any = false;
        for (;;) {
            if (i >= name.size()) return fail();
            const unsigned char d = static_cast<unsigned char>(name[i++]);
            if (d == '-') break;
            if (kDecode[d] < 0) return fail();
            bits = bits << 6 | static_cast<uint32_t>(kDecode[d]);
            count += 6;
            // A unit is complete once 16 bits are gathered; the bits below it stay for the next
            // unit.
            if (count < 16) continue;
            count -= 16;
            const char16_t unit = static_cast<char16_t>(bits >> count);
            bits &= (1u << count) - 1;
            any = true;
            // A pending high surrogate must be followed by a low one, and a low surrogate on its
            // own is malformed.
            if (high) {
                if (unit < 0xDC00 || unit > 0xDFFF) return fail();
                AppendUtf8(0x10000 + ((char32_t(high) - 0xD800) << 10) + (unit - 0xDC00), utf8);
                high = 0;
            } else if (unit >= 0xD800 && unit <= 0xDBFF) {
                high = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return fail();
            } else {
                AppendUtf8(unit, utf8);
            }
        }
        // Leftover bits must be padding zeros of less than one unit.
        if (!any || high || count >= 6 || bits != 0) return fail();
    }
    return true;
}

}  // namespace tsrx
