#pragma once
// The 7-bit ISO-2022 forms of Japanese and Korean mail rewritten into their
// 8-bit EUC forms, so that one table-driven decoder serves each family.
// Lenient as mail needs: 8-bit bytes outside a shift pass through (mail
// labelled ISO-2022 often carries raw EUC or UHC bytes) and a line end
// returns to ASCII.
#include <string>
#include <string_view>

namespace tsrx {

// ESC ( B / ( J: ASCII; ESC $ @ / $ B: JIS X 0208; ESC $ ( D: JIS X 0212;
// ESC ( I: half-width katakana. Pairs in a set the EUC form lacks, and odd
// bytes, become '?'.
std::string Iso2022JpToEucJp(std::string_view bytes);

// ESC $ ) C designates KS C 5601, SO shifts to it, SI back.
std::string Iso2022KrToUhc(std::string_view bytes);

}  // namespace tsrx
