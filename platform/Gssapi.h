#pragma once
// Kerberos through MIT GSSAPI, in place of SSPI: a security context for the
// client (target "service@host") or the server (credentials from a keytab),
// token exchange, and message wrapping for the SASL GSSAPI mechanism.
#include <memory>
#include <string>

#include "core/HResult.h"

namespace tsrx::platform {

class CGssContext {
public:
    ~CGssContext();
    CGssContext(const CGssContext&) = delete;
    CGssContext& operator=(const CGssContext&) = delete;

    // A client context for the host-based service name "service@host".
    static HRESULT Client(const std::string& target, std::unique_ptr<CGssContext>& context);
    // A server context accepting with the keys of the keytab file.
    static HRESULT Server(const std::string& keytab, std::unique_ptr<CGssContext>& context);

    // One round: the peer's token in (empty at the client's start), the
    // token to send out (possibly empty).
    HRESULT Step(const std::string& input, std::string& output);
    bool Complete() const { return complete_; }
    // With encrypt false the message is integrity-protected only.
    HRESULT Wrap(const std::string& message, bool encrypt, std::string& wrapped);
    HRESULT Unwrap(const std::string& wrapped, std::string& message);
    // The client's principal: at the client its own, at the server the peer's.
    HRESULT ClientPrincipal(std::string& name);

private:
    CGssContext() = default;
    struct Native;
    std::unique_ptr<Native> native_;
    bool server_ = false;
    bool complete_ = false;
};

}  // namespace tsrx::platform
