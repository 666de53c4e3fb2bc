#pragma once
// The compressed-RTF form of PR_RTF_COMPRESSED: a 16-byte header (sizes,
// kind, CRC) and either LZFu data or the RTF as it is.
#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/host/ComBase.h"

// Writes the RTF without compressing it (the store's support mask asks).
constexpr ULONG STORE_UNCOMPRESSED_RTF = 0x00008000;

// MAPI's WrapCompressedRTFStream: without MAPI_MODIFY the returned stream
// reads the decompressed RTF; with it, the RTF written to the returned
// stream is compressed into the wrapped one on Commit or the last Release.
HRESULT WrapCompressedRTFStream(LPSTREAM lpCompressedRTFStream, ULONG ulFlags,
                                LPSTREAM* lpUncompressedRTFStream);

namespace tsrx::host {

constexpr uint32_t kRtfCompressed = 0x75465A4C;    // "LZFu"
constexpr uint32_t kRtfUncompressed = 0x414C454D;  // "MELA"

// The CRC of the format: CRC-32's table without the inversions.
uint32_t RtfCrc(std::string_view data, uint32_t crc = 0);
// MAPI_E_CORRUPT_DATA for a bad header, kind or CRC.
HRESULT DecompressRtf(std::string_view stored, std::string& rtf);
// Up to limit bytes of the text from the first bytes of the stored form,
// for a look at the RTF's header. Nothing past what it reads is checked:
// the CRC covers bytes it never sees.
HRESULT PeekRtf(std::string_view storedStart, size_t limit, std::string& rtf);
std::string CompressRtf(std::string_view rtf);
std::string StoreRtfUncompressed(std::string_view rtf);

}  // namespace tsrx::host
