#include "core/LineEnds.h"

#include <bit>
#include <cstring>
#include <utility>

#include "core/STObject.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tsrx {

namespace {

// How many eol characters lack the lead before them. Text mostly has every
// lead already, so this pass decides alone; sixteen bytes a step, each
// compared with the byte before it.
size_t CountBareEnds(const char* begin, const char* end, char eol, char lead)
{
    size_t count = 0;
    const char* p = begin;
    if (p < end && *p == eol) ++count;
    if (p < end) ++p;
#if defined(__SSE2__)
    const __m128i eols = _mm_set1_epi8(eol);
    const __m128i leads = _mm_set1_epi8(lead);
    for (; end - p >= 16; p += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
        const __m128i bare =
            _mm_andnot_si128(_mm_cmpeq_epi8(before, leads), _mm_cmpeq_epi8(here, eols));
        count += static_cast<size_t>(std::popcount(static_cast<unsigned>(_mm_movemask_epi8(bare))));
    }
#endif
    for (; p < end; ++p)
        count += *p == eol && p[-1] != lead;
    return count;
}

}  // namespace

bool ConvertEOLs(std::string& text, std::string_view from, std::string_view to)
{
    if (from.size() != 1 || to.size() != 2 || to[1] != from[0]) {
        STReport(STError,
                 "cannot convertEOLs: '" + std::string(from) + "' -> '" + std::string(to) + "'");
        return false;
    }
    const char eol = from[0];
    const char lead = to[0];
    // Only when some end lacks its lead is the text copied into a new
    // buffer, whole between the ends memchr finds.
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto needsLead = [&](const char* p) { return p == begin || p[-1] != lead; };
    auto nextEol = [&](const char* at) {
        return static_cast<const char*>(std::memchr(at, eol, static_cast<size_t>(end - at)));
    };
    const size_t added = CountBareEnds(begin, end, eol, lead);
    if (!added) return true;
    std::string out;
    out.resize(text.size() + added);
    char* o = out.data();
    const char* copied = begin;
    for (const char* p = nextEol(begin); p; p = nextEol(p + 1)) {
        if (!needsLead(p)) continue;
        std::memcpy(o, copied, static_cast<size_t>(p - copied));
        o += p - copied;
        *o++ = lead;
        copied = p;
    }
    std::memcpy(o, copied, static_cast<size_t>(end - copied));
    text = std::move(out);
    return true;
}

bool ConvertLiteralEOLs(std::string& text, std::string_view systemEol)
{
    if (systemEol != kSystemEOL) {
        STReport(STError, "unsupported SystemEOL, cannot convert the Literal");
        return false;
    }
    return ConvertEOLs(text, "\n", kSystemEOL);
}

}  // namespace tsrx
