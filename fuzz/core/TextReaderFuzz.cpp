// Any text either fails with an error object or gives a value whose written
// forms read back equal.
#include <cstddef>
#include <cstdint>

#include "core/STObject.h"
#include "core/STString.h"
#include "core/STTextReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tsrx;
    const char* text = reinterpret_cast<const char*>(data);
    const STString* error = nullptr;
    STRef<STObject> value(ReadObject(text, text + size, &error));
    if (!value) {
        if (!error) __builtin_trap();
        return 0;
    }
    for (const std::string& written : {value->compactText(), value->readableText()}) {
        STRef<STObject> back(ReadObject(written.data(), written.data() + written.size(), &error));
        if (!back || !back->isEqual(value.get())) __builtin_trap();
    }
    return 0;
}
