#pragma once
// Turns a stored message into its S/MIME enveloped form: the content
// fields and body are encrypted to a certificate; the other header fields
// stay outside, above an application/pkcs7-mime body.
#include <string>

#include "core/HResult.h"

namespace tsrx::refserver {

HRESULT EnvelopeMessage(const std::string& message, const std::string& certificate,
                        std::string& enveloped);

}  // namespace tsrx::refserver
