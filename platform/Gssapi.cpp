/*
 * Runs Kerberos authentication through MIT GSSAPI behind CGssContext. Client or Server builds a
 * context that holds the acquired credentials, plus the imported target name on the client side.
 * Step is then called once per token exchanged until Complete is true, after which Wrap and Unwrap
 * protect messages and ClientPrincipal reports the authenticated name. Native owns the raw GSSAPI
 * handles and releases whichever are set, so an early failure return just drops a half-built
 * object. Every GSSAPI error becomes SEC_E_LOGON_DENIED, with the library's status text appended.
 */
#include "platform/Gssapi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <mutex>

#include "core/ErrorText.h"

namespace tsrx::platform {

constexpr HRESULT SEC_E_LOGON_DENIED = MakeHResult(0x8009030C);

// Each handle starts at its GSSAPI "none" sentinel and is set only by the GSSAPI call that fills
// it.
struct CGssContext::Native {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_name_t target = GSS_C_NO_NAME;
    gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
    gss_name_t client = GSS_C_NO_NAME;

    // Releases only the handles that were set; the security context is deleted without producing
    // an output token.
    ~Native()
    {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
        if (client != GSS_C_NO_NAME) gss_release_name(&minor, &client);
        if (credentials != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credentials);
    }
};

namespace {

// A single status code may expand into several messages, so gss_display_status is called
// repeatedly until its message context returns to 0. The major text comes first, then the
// mechanism text, joined with ": ". If a display call fails, the loop stops and keeps the text
// gathered so far.
std::string StatusText(OM_uint32 major, OM_uint32 minor)
{
    std::string text;
    for (int type : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
        OM_uint32 code = type == GSS_C_GSS_CODE ? major : minor, context = 0, ignored = 0;
        // A zero minor code carries no mechanism detail, so only the major text is shown.
        if (type == GSS_C_MECH_CODE && minor == 0) break;
        do {
            gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
            if (gss_display_status(&ignored, code, type, GSS_C_NO_OID, &context, &message) !=
                GSS_S_COMPLETE)
                break;
            if (!text.empty()) text += ": ";
            text.append(static_cast<const char*>(message.value), message.length);
            gss_release_buffer(&ignored, &message);
        } while (context != 0);
    }
    return text;
}

HRESULT GssFailure(const std::string& what, OM_uint32 major, OM_uint32 minor)
{
    return Fail(SEC_E_LOGON_DENIED, what + ": " + StatusText(major, minor));
}

// Copies a buffer that GSSAPI allocated into a string, then releases the buffer; every output
// buffer in this file goes through here.
std::string Take(gss_buffer_desc& buffer)
{
    OM_uint32 minor = 0;
    std::string out(static_cast<const char*>(buffer.value), buffer.length);
    gss_release_buffer(&minor, &buffer);
    return out;
}

}  // namespace

CGssContext::~CGssContext() = default;

// The target is imported as a host-based service name, and the default initiator credentials are
// acquired; no desired name is given.
HRESULT CGssContext::Client(const std::string& target, std::unique_ptr<CGssContext>& context)
{
    std::unique_ptr<CGssContext> result(new CGssContext);
    result->native_ = std::make_unique<Native>();
    // gss_buffer_desc has a non-const value pointer; the input buffers here are only read.
    gss_buffer_desc name{target.size(), const_cast<char*>(target.data())};
    OM_uint32 minor = 0;
    OM_uint32 major =
        gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &result->native_->target);
    if (GSS_ERROR(major)) return GssFailure("cannot name " + target, major, minor);
    major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                             GSS_C_INITIATE, &result->native_->credentials, nullptr, nullptr);
    if (GSS_ERROR(major)) return GssFailure("no Kerberos credentials", major, minor);
    // The caller's pointer is assigned only on success and is left untouched on any failure.
    context = std::move(result);
    return S_OK;
}

HRESULT CGssContext::Server(const std::string& keytab, std::unique_ptr<CGssContext>& context)
{
    // The acceptor's keytab is process-wide in MIT GSSAPI.
    static std::mutex lock;
    // The lock covers both registration and credential acquisition, so a concurrent Server call
    // cannot switch the keytab between the two steps.
    std::lock_guard<std::mutex> hold(lock);
    if (krb5_gss_register_acceptor_identity(keytab.c_str()) != GSS_S_COMPLETE)
        return Fail(SEC_E_LOGON_DENIED, "cannot use the keytab " + keytab);
    std::unique_ptr<CGssContext> result(new CGssContext);
    result->native_ = std::make_unique<Native>();
    // Makes Step take the accept path and makes ClientPrincipal use the peer's name.
    result->server_ = true;
    OM_uint32 minor = 0;
    OM_uint32 major =
        gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                         &result->native_->credentials, nullptr, nullptr);
    if (GSS_ERROR(major)) return GssFailure("no acceptor credentials in " + keytab, major, minor);
    context = std::move(result);
    return S_OK;
}

// The first call creates native_->context and later calls update it in place. The client passes no
// buffer while input is empty, which marks the start of the exchange. Step returns S_OK with
// Complete still false on GSS_S_CONTINUE_NEEDED; the caller then sends output and calls again with
// the peer's reply.
HRESULT CGssContext::Step(const std::string& input, std::string& output)
{
    output.clear();
    gss_buffer_desc in{input.size(), const_cast<char*>(input.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0, major;
    if (server_) {
        major = gss_accept_sec_context(&minor, &native_->context, native_->credentials, &in,
                                       GSS_C_NO_CHANNEL_BINDINGS, &native_->client, nullptr, &out,
                                       nullptr, nullptr, nullptr);
    } else {
        major = gss_init_sec_context(
            &minor, native_->credentials, &native_->context, native_->target, GSS_C_NO_OID,
            GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
            input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out, nullptr, nullptr);
    }
    // The output token is taken before the error check, so a token produced together with an error
    // still reaches output, and the buffer is released either way.
    if (out.length) output = Take(out);
    if (GSS_ERROR(major)) return GssFailure("Kerberos negotiation failed", major, minor);
    complete_ = major == GSS_S_COMPLETE;
    return S_OK;
}

HRESULT CGssContext::Wrap(const std::string& message, bool encrypt, std::string& wrapped)
{
    gss_buffer_desc in{message.size(), const_cast<char*>(message.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    OM_uint32 major =
        gss_wrap(&minor, native_->context, encrypt ? 1 : 0, GSS_C_QOP_DEFAULT, &in, nullptr, &out);
    if (GSS_ERROR(major)) return GssFailure("cannot wrap a message", major, minor);
    wrapped = Take(out);
    return S_OK;
}

HRESULT CGssContext::Unwrap(const std::string& wrapped, std::string& message)
{
    gss_buffer_desc in{wrapped.size(), const_cast<char*>(wrapped.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    // Whether the message had been encrypted, and its QOP, are not reported back.
    OM_uint32 major = gss_unwrap(&minor, native_->context, &in, &out, nullptr, nullptr);
    if (GSS_ERROR(major)) return GssFailure("cannot unwrap a message", major, minor);
    message = Take(out);
    return S_OK;
}

HRESULT CGssContext::ClientPrincipal(std::string& name)
{
    OM_uint32 minor = 0, major;
    gss_name_t principal = GSS_C_NO_NAME;
    if (server_) {
        // The name filled in by gss_accept_sec_context stays owned by Native.
        principal = native_->client;
    } else {
        major =
            gss_inquire_cred(&minor, native_->credentials, &principal, nullptr, nullptr, nullptr);
        if (GSS_ERROR(major)) return GssFailure("no client name", major, minor);
    }
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    major = gss_display_name(&minor, principal, &text, nullptr);
    // Released only at the client, because the server's name still belongs to Native and is freed
    // by its destructor.
    if (!server_) gss_release_name(&minor, &principal);
    if (GSS_ERROR(major)) return GssFailure("no client name", major, minor);
    name = Take(text);
    return S_OK;
}

}  // namespace tsrx::platform
