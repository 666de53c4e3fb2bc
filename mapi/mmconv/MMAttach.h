#pragma once
// One attachment of a message as a MIME part.
#include <string>

#include "core/HResult.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/MapiToMime.h"

namespace tsrx::mmconv {

class CPropValues;

class CMMAttach {
public:
    CMMAttach(IAttach* attach, const std::string& charset, size_t wrap,
              const MapiToMimeOptions& options)
        : m_attach(attach), m_charset(charset), m_wrap(wrap), m_options(options)
    {
    }

    // S_FALSE when the attachment cannot be rendered (nothing is written).
    HRESULT Save(std::string& out);

private:
    void SaveHeader(const CPropValues& props, bool embedded, std::string& out);
    HRESULT SaveBody(bool embedded, std::string& out);
    // The data as base64 lines, read through a stream a piece at a time;
    // false (and nothing written) when it cannot be read that way.
    bool SaveStreamedData(std::string& out);

    IAttach* m_attach;
    const std::string& m_charset;
    size_t m_wrap;
    const MapiToMimeOptions& m_options;
};

}  // namespace tsrx::mmconv
