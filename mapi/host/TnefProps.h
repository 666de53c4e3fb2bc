#pragma once
// TNEF property lists (attMsgProps, attAttachment, the rows of
// attRecipTable): their byte form, and the way between them and a MAPI
// object's properties.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mapi/host/Tnef.h"

namespace tsrx::host::tnef {

// A bounded reader over stream bytes; every read checks what is left.
class CTnefReader {
public:
    explicit CTnefReader(std::string_view data) : m_data(data) {}
    bool U16(uint16_t& value);
    bool U32(uint32_t& value);
    bool Bytes(size_t size, std::string_view& bytes);
    // Skips the padding that brings a value of `size` bytes to a multiple of 4.
    bool Pad(size_t size);
    size_t Left() const { return m_data.size() - m_pos; }

private:
    std::string_view m_data;
    size_t m_pos = 0;
};

void PutU16(std::string& out, uint16_t value);
void PutU32(std::string& out, uint32_t value);

// The bytes of one value of a fixed-size type in the stream (a 16-bit value
// stands in 4 bytes); 0 for a type of counted values.
size_t FixedSize(ULONG type);

HRESULT ParsePropList(CTnefReader& reader, TnefPropList& props);
void WritePropList(const TnefPropList& props, std::string& out);

// Which properties pass between a stream and an object.
using TagFilter = std::function<bool(ULONG tag)>;

// The object's properties as a list, named ones with their names.
// PT_OBJECT, PT_ERROR and filtered properties are left out.
HRESULT CollectProps(IMAPIProp* object, const TagFilter& keep, TnefPropList& props);
// Values of a row (recipient table) as a list; `object` names the named ones.
HRESULT CollectValues(IMAPIProp* object, ULONG count, const SPropValue* values,
                      const TagFilter& keep, TnefPropList& props);
// The list as SPropValues in one allocation chain, named properties
// mapped through the object (created when missing). Values that do not
// read, and filtered ones, are left out.
HRESULT MakeValues(IMAPIProp* object, const TnefPropList& props, const TagFilter& keep,
                   ULONG& count, LPSPropValue& values);
HRESULT ApplyProps(IMAPIProp* object, const TnefPropList& props, const TagFilter& keep);

}  // namespace tsrx::host::tnef
