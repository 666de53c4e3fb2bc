#pragma once
// A self-signed server certificate (P-256 key), for the reference server,
// the demo and tests. It can also serve as its own CA for clients.
#include <string>

#include "core/HResult.h"

namespace tsrx::platform {

// Writes PEM files; the key file gets mode 0600. The certificate names
// commonName and, as subject alternative names, commonName and 127.0.0.1.
HRESULT CreateSelfSignedCertificate(const std::string& commonName, int daysValid,
                                    const std::string& certificateFile, const std::string& keyFile);

}  // namespace tsrx::platform
