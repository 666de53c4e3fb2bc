#pragma once
// Message bodies between text, HTML and RTF. HTML is kept inside the RTF as
// the published RTF extensions describe (\fromhtml1, \*\htmltag, \htmlrtf),
// so that it comes back out unchanged; text the same way with \fromtext.
#include <string>
#include <string_view>

#include "core/HResult.h"

namespace tsrx::mmconv {

// UTF-8 in, RTF (ASCII) out.
std::string TextToRtf(std::string_view text);
std::string HtmlToRtf(std::string_view html);

enum class RtfBody { Text, Html, Rtf };

struct DeEncapsulatedBody {
    RtfBody kind = RtfBody::Rtf;  // Rtf: not encapsulated, `content` is its plain text
    std::string content;          // UTF-8
};

// Reads any RTF; bad nesting or escapes are read as far as they make sense.
DeEncapsulatedBody DeEncapsulateRtf(std::string_view rtf);

// The converter the conversion writes bodies with. Ours is built in, so it
// is always present.
class CMMBodyConverter {
public:
    static bool IsAvailable() { return true; }
    static std::string TextToRtf(std::string_view text) { return mmconv::TextToRtf(text); }
    static std::string HtmlToRtf(std::string_view html) { return mmconv::HtmlToRtf(html); }
};

}  // namespace tsrx::mmconv
