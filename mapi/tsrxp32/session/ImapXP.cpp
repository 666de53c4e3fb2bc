// The session's life: connecting and logging in, the command lock, the idle
// machinery that lets the server push changes, and the task queue.
#include "mapi/tsrxp32/session/ImapXP.h"

#include <cstring>

#include "core/Base64.h"
#include "core/ErrorText.h"
#include "core/Md5.h"
#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/Version.h"
#include "mapi/host/PropUtil.h"
#include "platform/Dial.h"
#include "platform/Gssapi.h"
#include "platform/Registry.h"
#include "platform/Thread.h"
#include "platform/UserInterface.h"

namespace tsrx {

namespace {

// Quiet period before IDLE for a store session, used when no period has been set.
constexpr uint32_t kStoreIdleMs = 5000;
// The session whose thread this is, if any.
thread_local const CImapXP* t_threadOf = nullptr;
// The same period for sessions that are not store sessions; IdleThread logs these out instead of
// idling.
constexpr uint32_t kAuxiliaryIdleMs = 15000;

// A property of the section, or nothing.
struct SectionProps {
    // Buffer filled by GetProps, owned here and freed when the object goes out of scope.
    LPSPropValue values = nullptr;
    ULONG count = 0;
    ~SectionProps() { MAPIFreeBuffer(values); }
    // Exact tag match: a property that GetProps returns with an error type carries a different
    // tag, so it counts as absent and the caller's fallback applies.
    const SPropValue* Find(ULONG tag) const
    {
        for (ULONG i = 0; i < count; ++i)
            if (values[i].ulPropTag == tag) return &values[i];
        return nullptr;
    }
    std::string Text(ULONG tag) const
    {
        const SPropValue* p = Find(tag);
        // Both a missing property and a null string give an empty text.
        return p && p->Value.lpszA ? p->Value.lpszA : "";
    }
    ULONG Long(ULONG tag, ULONG fallback) const
    {
        const SPropValue* p = Find(tag);
        return p ? static_cast<ULONG>(p->Value.l) : fallback;
    }
    bool Bool(ULONG tag, bool fallback) const
    {
        const SPropValue* p = Find(tag);
        return p ? p->Value.b != 0 : fallback;
    }
};

}  // namespace

// Stop is set and the socket interrupted under connectLock_, so no Connect or Disconnect runs
// while the threads are joined. Queued rows own their property buffers and are freed last.
CImapXP::~CImapXP()
{
    {
        std::lock_guard<std::recursive_mutex> serial(connectLock_);
        // A thread blocked in a receive returns once the socket is shut down.
        stop_.Set();
        socket_.Interrupt();
        StopThreads();
    }
    socket_.Close();
    std::lock_guard<std::mutex> hold(queueLock_);
    for (ImapRow& row : queue_)
        FreeRow(row.props, row.count);
    queue_.clear();
}

// Only double quotes and backslashes are escaped; other bytes are copied as they are. For example,
// a"b\c becomes "a\"b\\c".
std::string CImapXP::Quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void CImapXP::SetStateSection(IProfSect* section)
{
    stateSection_ = section;
    // A null section only detaches persistence; the state flags in memory stay as they are.
    if (!section) return;
    LPSPropValue value = nullptr;
    if (SUCCEEDED(HrGetOneProp(section, PR_TSRX_STATE, &value)) && value)
        state_ = static_cast<ULONG>(value->Value.l);
    MAPIFreeBuffer(value);
}

// AfterLogin later sends these 16 bytes as 32 lowercase hex digits in SYNC CLIENTID.
void CImapXP::SetClientId(const uint8_t id[16])
{
    std::memcpy(clientId_, id, 16);
    hasClientId_ = true;
}

// An idle period of 0 makes IdleThread use the default for the session kind. renewMs is how long
// IdlingThread lets one IDLE run.
void CImapXP::SetIdlePeriods(uint32_t idleMs, uint32_t renewMs)
{
    idlePeriodMs_ = idleMs;
    renewPeriodMs_ = renewMs;
}

HRESULT CImapXP::SetState(ULONG flags)
{
    state_ = flags;
    // The flags in memory change even when the section write then fails; the write's result is
    // what is returned.
    if (!stateSection_) return S_OK;
    SPropValue value{};
    value.ulPropTag = PR_TSRX_STATE;
    value.Value.l = static_cast<LONG>(flags);
    return HrSetOneProp(stateSection_, &value);
}

// A null row reports connection changes: FALSE before a connection or after the idle thread ends,
// TRUE once logged in.
void CImapXP::CallHandler(ImapRow* row, BOOL deferred)
{
    if (handler_) handler_(context_, this, row, deferred);
}

// The command lock for connecting and disconnecting: queued tasks are not
// served, since a task may itself connect.
class CImapXP::CLockWithoutTasks {
public:
    // Waits without a stop limit, and unlike lock() serves no queued task. Release goes through
    // unlock(), which still closes the socket if a command was left unfinished.
    explicit CLockWithoutTasks(CImapXP& session) : session_(session) { session_.Acquire(false); }
    ~CLockWithoutTasks() { session_.unlock(); }
    CLockWithoutTasks(const CLockWithoutTasks&) = delete;
    CLockWithoutTasks& operator=(const CLockWithoutTasks&) = delete;

private:
    CImapXP& session_;
};

bool CImapXP::LockConnect()
{
    // A thread of this session that is being stopped by another thread's
    // Connect or Disconnect must not wait for that thread: it is waiting to
    // join this one.
    while (!connectLock_.try_lock()) {
        // connectLock_ is recursive, so a thread that already holds it gets in at once. Only this
        // session's own thread, while being stopped, gives up.
        if (t_threadOf == this && stop_.IsSet()) return false;
        platform::Sleep(5);
    }
    return true;
}

HRESULT CImapXP::Connect(IProfSect* section, ULONG flags)
{
    if (!LockConnect()) {
        return TSRX_SESSION_FAIL(MAPI_E_NETWORK_ERROR,
                                 "The session is being reconnected by another thread");
    }
    // Takes over the lock that LockConnect acquired, so it is released on every return below.
    std::lock_guard<std::recursive_mutex> serial(connectLock_, std::adopt_lock);
    if (socket_.IsConnected()) return S_OK;
    // The threads of the old connection end first, without the command
    // lock: the worker may be waiting for it.
    stop_.Set();
    socket_.Interrupt();
    StopThreads();
    // The old threads are already stopped here, so a missing section leaves the session with no
    // threads.
    if (!section) {
        return TSRX_SESSION_FAIL(MAPI_E_UNCONFIGURED,
                                 "No profile section holds the server's settings");
    }
    // The count must equal the array size; both are 15.
    SizedSPropTagArray<15> tags{15,
                                {PR_TSRX_SERVER, PR_TSRX_PORT, PR_TSRX_STARTTLS, PR_TSRX_CRAM_MD5,
                                 PR_TSRX_NO_BUSY_WINDOW, PR_TSRX_AUTH_METHOD, PR_TSRX_REFRESH,
                                 PR_TSRX_PASSWORD_FALLBACK, PR_TSRX_ACCOUNT, PR_TSRX_PASSWORD,
                                 PR_TSRX_TLS_CA_FILE, PR_TSRX_TLS_PIN, 0x66B2000B,
                                 PR_TSRX_IMPLICIT_TLS, PR_TSRX_TIMEOUT}};
    SectionProps props;
    HRESULT hr = section->GetProps(tags.get(), 0, &props.count, &props.values);
    if (TSRX_FAILED(hr)) return SetError(hr, 0);
    std::string host = props.Text(PR_TSRX_SERVER);
    // An absent server property and an empty one are both reported as unconfigured.
    if (!props.Find(PR_TSRX_SERVER) || host.empty()) {
        return TSRX_SESSION_FAIL(MAPI_E_UNCONFIGURED, "No server is configured");
    }
    ULONG port = props.Long(PR_TSRX_PORT, 143);
    // Port 993 forces implicit TLS whatever the flag says; all other ports use the profile
    // setting.
    bool implicitTls = port == 993 || props.Bool(PR_TSRX_IMPLICIT_TLS, false);
    bool startTls = props.Bool(PR_TSRX_STARTTLS, false);
    bool cramMd5 = props.Bool(PR_TSRX_CRAM_MD5, false);
    noBusyWindow_ = props.Bool(PR_TSRX_NO_BUSY_WINDOW, false);
    ULONG method = props.Long(PR_TSRX_AUTH_METHOD, 0);
    bool refresh = props.Bool(PR_TSRX_REFRESH, true);
    bool fallback = props.Bool(PR_TSRX_PASSWORD_FALLBACK, false);
    std::string user = props.Text(PR_TSRX_ACCOUNT);
    std::string password = props.Text(PR_TSRX_PASSWORD);
    // The timeout is kept in seconds, so the default is the socket's default in milliseconds
    // divided by 1000.
    ULONG seconds = props.Long(PR_TSRX_TIMEOUT, CTCPSocket::kDefaultTimeoutMs / 1000);
    // Method 2 is the GSSAPI login, which needs no password. A password property that is present
    // but empty is used as it is, without a prompt.
    if (!props.Find(PR_TSRX_PASSWORD) && method != 2) {
        if (!platform::UserInterface().PromptPassword("Password for " + user + " on " + host, user,
                                                      password)) {
            return TSRX_SESSION_FAIL(MAPI_E_UNCONFIGURED, "No password was given");
        }
    }
    // The login runs under the command lock, so that no other thread uses
    // the connection before it is ready. Queued tasks wait until then.
    CLockWithoutTasks hold(*this);
    socket_.Close();
    // For example, 0 seconds becomes 1 s, and 7200 is capped to 3600 s, which is 3,600,000 ms.
    socket_.SetTimeout(static_cast<uint32_t>(std::min<ULONG>(seconds ? seconds : 1, 3600)) * 1000);
    socket_.SetTlsOptions(props.Text(PR_TSRX_TLS_CA_FILE), props.Text(PR_TSRX_TLS_PIN));
    // Per-connection state is reset: no mailbox selected or pinned, and no command open.
    ForgetSelectedMailbox();
    pinnedDepth_ = 0;
    commandInProgress_ = 0;
    expungePending_ = false;
    CallHandler(nullptr, FALSE);
    // The handler may have connected the session itself.
    if (socket_.IsConnected()) return S_OK;

    // When offline and not forced, the result 1 under IMAP_CONNECT_OFFLINE_OK lets callers tell
    // "offline" from a network error.
    if (!(state_ & IMAP_STATE_ONLINE) && !(flags & IMAP_CONNECT_EVEN_OFFLINE)) {
        SetError(E_FAIL, 10048);
        return (flags & IMAP_CONNECT_OFFLINE_OK) ? 1 : MAPI_E_NETWORK_ERROR;
    }
    // On a failed dial, state_ is replaced by the dial-up flag alone, in memory only; SetState is
    // not called.
    if (TSRX_FAILED(platform::DialIfNeeded({0, {}, (state_ & IMAP_STATE_DIALUP) != 0}))) {
        state_ = IMAP_STATE_DIALUP;
        return SetError(E_FAIL, 10048);
    }
    if (TSRX_FAILED(hr = socket_.Connect(host.c_str(), static_cast<uint16_t>(port), implicitTls)))
        return SetError(hr, 0);
    // From here on a failure closes the socket: a half-logged-in session is
    // never reused.
    auto failed = [&](HRESULT result) {
        socket_.Close();
        commandInProgress_ = 0;
        return result;
    };
    // The greeting's code is kept for the STARTTLS decision; its properties are freed at once.
    ULONG code = 0, count = 0;
    LPSPropValue greeting = nullptr;
    if (TSRX_FAILED(hr = ParseLine(code, count, greeting, nullptr))) return failed(hr);
    FreeRow(greeting, count);
    if (startTls && !implicitTls) {
        // Without the encryption asked for, the password would go out in
        // clear: the login stops here instead.
        ULONG final = 0;
        // STARTTLS is sent only after an OK greeting; any other greeting falls through to the
        // refusal below.
        if (code == IMAP_OK && (TSRX_FAILED(hr = SendCommand("STARTTLS")) ||
                                TSRX_FAILED(hr = ReadReply(&final, 0, nullptr))))
            return failed(hr);
        if (code != IMAP_OK || final != IMAP_OK) {
            TSRX_LOG(LOG_PROTOCOL, "STARTTLS refused: %s", ErrorText().c_str());
            return failed(SetError(E_FAIL, IDS_NO_ENCRYPTION));
        }
        // The handshake runs on the already connected socket, before any credentials are sent.
        if (TSRX_FAILED(hr = socket_.Handshake())) return failed(SetError(hr, 0));
    }
    bool loggedIn = false;
    // When GSSAPI fails, a password login follows only if fallback is allowed and the socket is
    // still open. Without a stored password, the user is asked for one first.
    if (method == 2) {
        hr = LoginGssapi(host);
        if (SUCCEEDED(hr)) {
            loggedIn = true;
        } else if (!fallback || !socket_.IsConnected()) {
            return failed(hr);
        } else if (!props.Find(PR_TSRX_PASSWORD) &&
                   !platform::UserInterface().PromptPassword("Password for " + user + " on " + host,
                                                             user, password)) {
            return failed(MAPI_E_UNCONFIGURED);
        }
    }
    if (!loggedIn && TSRX_FAILED(hr = Login(user, password, cramMd5, section))) return failed(hr);
    // AfterLogin runs under the same command lock, so the extensions and the client id are in
    // place before any other thread sends a command.
    if (TSRX_FAILED(hr = AfterLogin(section))) return failed(hr);
    // Threads are started only after a full login, and StartThreads clears the stop flag that was
    // set above.
    StartThreads(refresh);
    // The handler hears of the new connection while the command lock is still held.
    CallHandler(nullptr, TRUE);
    return S_OK;
}

// The user name sits under errorLock_ because other threads read it through AuthenticatedUser.
void CImapXP::SetAuthenticatedUser(const std::string& user)
{
    std::lock_guard<std::mutex> guard(errorLock_);
    authenticatedUser_ = user;
}

std::string CImapXP::AuthenticatedUser() const
{
    std::lock_guard<std::mutex> guard(errorLock_);
    return authenticatedUser_;
}

HRESULT CImapXP::Login(const std::string& account, std::string password, bool cramMd5, IProfSect*)
{
    std::string user = account;
    // Each pass is one complete attempt. The loop ends on OK, on an answer other than NO, on a
    // send or read failure, or when the prompt is cancelled.
    for (;;) {
        HRESULT hr;
        ULONG final = 0;
        if (cramMd5) {
            if (TSRX_FAILED(hr = SendCommand("AUTHENTICATE CRAM-MD5"))) return hr;
            ImapRows* rows = nullptr;
            hr = ReadReply(&final, ImapMask(IMAP_CONTINUATION), &rows);
            if (TSRX_FAILED(hr)) return hr;
            std::string challenge;
            // The challenge is the base64 PR_COMMENT of the last continuation row. Without a
            // continuation, the command's reply is final as it stands.
            if (hr == 1 && rows && rows->count > 0) {
                const SPropValue* comment =
                    PpropFindProp(rows->rows[rows->count - 1].props,
                                  rows->rows[rows->count - 1].count, PR_COMMENT);
                if (comment) challenge = Base64Decode(comment->Value.lpszA);
            }
            MAPIFreeBuffer(rows);
            if (hr == 1) {
                // The answer is the base64 of "user digest", where digest is the HMAC-MD5 of the
                // challenge keyed by the password, in lowercase hex. For example, user u gives "u
                // 3f…".
                std::string answer =
                    Base64Encode(user + " " + HexLower(HmacMd5(password, challenge))) + "\r\n";
                if (TSRX_FAILED(
                        hr = socket_.SendAll(answer.data(), static_cast<LONG>(answer.size()))))
                    return SetError(hr, 0);
                if (TSRX_FAILED(hr = ReadReply(&final, 0, nullptr))) return hr;
            }
        } else {
            // The {n+} literal form sends the password in the same command, without waiting for a
            // go-ahead. For example, "abc" goes out as {3+} followed by CRLF and abc.
            hr = SendCommand("LOGIN %s {%u+}\r\n%s", Quote(user).c_str(),
                             static_cast<unsigned>(password.size()), password.c_str());
            if (TSRX_FAILED(hr)) return hr;
            if (TSRX_FAILED(hr = ReadReply(&final, 0, nullptr))) return hr;
        }
        if (final == IMAP_OK) {
            SetAuthenticatedUser(user);
            return S_OK;
        }
        // Only NO leads to another attempt; BAD or any other answer ends the login with the
        // server's text.
        if (final != IMAP_NO) return TSRX_SESSION_FAIL(MAPI_E_EXTENDED_ERROR, ErrorText());
        // A refused login asks for the password again.
        std::string refusal = ErrorText();
        TSRX_LOG(LOG_PROTOCOL, "login refused for %s: %s", user.c_str(), refusal.c_str());
        // The prompt shows the server's refusal; the next pass reuses the same mechanism with the
        // new password.
        password.clear();
        if (!platform::UserInterface().PromptPassword(refusal, user, password)) {
            // Nobody gave another password: the server's refusal is the
            // reason the owner shows.
            return TSRX_SESSION_FAIL(MAPI_E_UNCONFIGURED,
                                     "The server refused the login: " + refusal);
        }
    }
}

HRESULT CImapXP::LoginGssapi(const std::string& host)
{
    // SASL GSSAPI: context tokens until the context is complete, then the
    // server's security-layer offer is answered with no layer and the
    // user's principal name.
    auto refused = [&](HRESULT status) {
        // The failure status is formatted into text 10023, and any library error text is added in
        // parentheses.
        std::string text = FormatText(10023, static_cast<unsigned>(status));
        if (!tsrx::ErrorText().empty()) text += " (" + tsrx::ErrorText() + ")";
        return TSRX_SESSION_FAIL(MAPI_E_EXTENDED_ERROR, text);
    };
    std::unique_ptr<platform::CGssContext> context;
    HRESULT hr = platform::CGssContext::Client("imap@" + host, context);
    if (TSRX_FAILED(hr)) return refused(hr);
    std::string principal, token;
    // The principal is read before the exchange, because the final answer carries it. The first
    // step has no input token.
    if (TSRX_FAILED(hr = context->ClientPrincipal(principal)) ||
        TSRX_FAILED(hr = context->Step({}, token)))
        return refused(hr);
    // The first token goes inline with the command rather than after a continuation.
    if (TSRX_FAILED(hr = SendCommand("AUTHENTICATE GSSAPI %s", Base64Encode(token).c_str())))
        return hr;
    for (;;) {
        ULONG final = 0;
        ImapRows* rows = nullptr;
        hr = ReadReply(&final, ImapMask(IMAP_CONTINUATION), &rows);
        if (TSRX_FAILED(hr)) return hr;
        std::string challenge;
        if (hr == 1 && rows && rows->count > 0) {
            const ImapRow& row = rows->rows[rows->count - 1];
            if (const SPropValue* comment = PpropFindProp(row.props, row.count, PR_COMMENT))
                challenge = Base64Decode(comment->Value.lpszA);
        }
        MAPIFreeBuffer(rows);
        // A completion without a continuation ends the exchange; only OK records the principal as
        // the authenticated user.
        if (hr != 1 && final == IMAP_OK) SetAuthenticatedUser(principal);
        if (hr != 1) return final == IMAP_OK ? S_OK : MAPI_E_EXTENDED_ERROR;
        std::string answer;
        HRESULT step = S_OK;
        // Until the context is complete, each server token gets the next context token. After
        // that, the server's wrapped offer is unwrapped.
        if (!context->Complete()) {
            step = context->Step(challenge, answer);
        } else {
            std::string offer;
            step = context->Unwrap(challenge, offer);
            // The offer must hold at least four bytes. Those four are sent back, followed by the
            // principal, wrapped without confidentiality.
            if (SUCCEEDED(step) && offer.size() < 4) step = E_FAIL;
            if (SUCCEEDED(step))
                step = context->Wrap(offer.substr(0, 4) + principal, false, answer);
        }
        if (TSRX_FAILED(step)) {
            // Abandon the exchange so the server ends the command.
            (void)socket_.SendAll("*\r\n", 3);
            (void)ReadReply(nullptr, 0, nullptr);
            // The lone "*" cancels the exchange; its reply is read and dropped so that the
            // connection stays in step.
            return refused(step);
        }
        // Each answer is one base64 line.
        std::string line = Base64Encode(answer) + "\r\n";
        if (TSRX_FAILED(hr = socket_.SendAll(line.data(), static_cast<LONG>(line.size()))))
            return SetError(hr, 0);
    }
}

HRESULT CImapXP::AfterLogin(IProfSect* section)
{
    ULONG final = 0;
    // Store sessions announce the module version with ENABLE MAPI SYNC; other sessions send ENABLE
    // EXTENSIONS. Anything but OK fails the login.
    HRESULT hr = storeSession_
                     ? SendCommand("ENABLE MAPI SYNC %s", ModuleVersionText(false).c_str())
                     : SendCommand("ENABLE EXTENSIONS");
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = ReadReply(&final, 0, nullptr))) return hr;
    if (final != IMAP_OK) return TSRX_SESSION_FAIL(MAPI_E_EXTENDED_ERROR, ErrorText());

    ImapRows* rows = nullptr;
    if (TSRX_FAILED(hr = SendCommand("GETMAILTRAILER")) ||
        TSRX_FAILED(hr = ReadReply(&final, ImapMask(IMAP_MAILTRAILER), &rows)))
        return hr;
    const SPropValue* trailer = nullptr;
    // Only the first row of an OK reply is looked at. A refused or empty answer removes any
    // earlier trailer from the profile.
    if (final == IMAP_OK && rows && rows->count > 0)
        trailer = PpropFindProp(rows->rows[0].props, rows->rows[0].count, PR_BODY);
    if (trailer) {
        SPropValue value{};
        value.ulPropTag = PR_TSRX_MAIL_TRAILER;
        // The value points into the reply buffer, so it is written to the section before that
        // buffer is freed below.
        value.Value.lpszA = trailer->Value.lpszA;
        (void)HrSetOneProp(section, &value);
    } else {
        SizedSPropTagArray<1> gone{1, {PR_TSRX_MAIL_TRAILER}};
        (void)section->DeleteProps(gone.get(), nullptr);
    }
    MAPIFreeBuffer(rows);

    // A refused client id is shown to the user as text 10081 and fails the login with
    // MAPI_E_NO_SUPPORT.
    if (hasClientId_) {
        std::string hex = HexLower(clientId_, sizeof clientId_);
        if (TSRX_FAILED(hr = SendCommand("SYNC CLIENTID \"%s\"", hex.c_str()))) return hr;
        if (TSRX_FAILED(hr = ReadReply(&final, 0, nullptr))) return hr;
        if (final != IMAP_OK) {
            MessageBoxText(platform::MB_OK | platform::MB_ICONERROR, 10081);
            return TSRX_SESSION_FAIL(MAPI_E_NO_SUPPORT, LoadText(10081));
        }
    }
    return S_OK;
}

HRESULT CImapXP::Disconnect()
{
    // A false result means this is a session thread that another thread is already stopping;
    // nothing is left to do here.
    if (!LockConnect()) return S_OK;  // another thread is ending the connection
    std::lock_guard<std::recursive_mutex> serial(connectLock_, std::adopt_lock);
    // The threads are told to stop first, so that none starts another IDLE
    // once the lock has ended the running one.
    stop_.Set();
    if (socket_.IsConnected()) {
        CLockWithoutTasks hold(*this);
        // Taking the command lock ends any running IDLE through EndIdle, so LOGOUT goes out on an
        // idle-free connection.
        if (SUCCEEDED(SendCommand("LOGOUT"))) (void)ReplyIgnore2();
    }
    socket_.Interrupt();
    StopThreads();
    // The socket is closed only while the command lock is held, so no holder is in the middle of a
    // command when it goes.
    CLockWithoutTasks hold(*this);
    socket_.Close();
    return S_OK;
}

HRESULT CImapXP::Hangup()
{
    // The value defaults to 1 when the registry has none, so hanging up is the default. 0 turns it
    // off.
    uint32_t hangUp = 1;
    platform::CRegistry(platform::RegRoot::CurrentUser)
        .ReadDword(kConnectorRegistryKey, "Hangup after Spool", hangUp);
    if (hangUp == 0) return S_OK;
    // A store session on a connection that is not dial-up stays connected.
    if (storeSession_ && !(state_ & IMAP_STATE_DIALUP)) return S_OK;
    HRESULT hr = Disconnect();
    platform::HangUp();
    return hr;
}

void CImapXP::StartThreads(bool refresh)
{
    stop_.Reset();
    auto start = [this](std::thread& thread, void (CImapXP::*body)()) {
        // A thread that is still joinable is left running. This keeps a worker that reconnects
        // from within a task as the only worker.
        if (thread.joinable()) return;
        thread = std::thread([this, body] {
            // The mark lets LockConnect and OnOwnThread recognise this session's own threads.
            t_threadOf = this;
            (this->*body)();
        });
    };
    start(idleThread_, &CImapXP::IdleThread);
    // The renewing thread exists only for store sessions that ask for refresh.
    if (storeSession_ && refresh) start(idlingThread_, &CImapXP::IdlingThread);
    // A worker that reconnects the session from a task stays the worker:
    // there is never a second one.
    start(workerThread_, &CImapXP::WorkerThread);
}

void CImapXP::StopThreads()
{
    stop_.Set();
    // wake_ interrupts ReadIdle's wait, so an idle thread inside IDLE sends DONE and can be
    // joined.
    wake_.Signal();
    for (std::thread* thread : {&idleThread_, &idlingThread_, &workerThread_}) {
        if (!thread->joinable()) continue;
        // A thread cannot join itself. An idle or idling thread calling this is moved to retired_;
        // the worker calling it stays joinable and keeps its place.
        if (thread->get_id() != std::this_thread::get_id()) {
            thread->join();
        } else if (thread != &workerThread_) {
            // The idle thread reconnecting from its last handler call: it
            // is on its way out and is joined later.
            retired_.push_back(std::move(*thread));
        }
    }
    // Retired threads are joined on a later call made by another thread. The calling thread's own
    // entry is skipped.
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (it->get_id() == std::this_thread::get_id()) {
            ++it;
            continue;
        }
        it->join();
        it = retired_.erase(it);
    }
}

bool CImapXP::OnOwnThread() const { return t_threadOf == this; }

// Retired threads count as running until they are joined.
size_t CImapXP::RunningThreads()
{
    std::lock_guard<std::recursive_mutex> serial(connectLock_);
    size_t n = retired_.size();
    for (std::thread* thread : {&idleThread_, &idlingThread_, &workerThread_})
        n += thread->joinable();
    return n;
}

void CImapXP::EndIdle()
{
    // Only the idle thread uses the connection during IDLE (a TLS session
    // must not be read and written from two threads): it is asked to send
    // DONE.
    platform::CSyncGuard<platform::CMutex> hold(idleMutex_);
    // DONE is requested at most once per IDLE: not when no IDLE runs, when DONE has already gone
    // out, or when it is already wanted.
    if (idleActive_ && !doneSent_ && !doneWanted_) {
        doneWanted_ = true;
        wake_.Signal();
    }
}

bool CImapXP::Acquire(bool stoppable)
{
    // A nested acquire by the holder only deepens the lock and never waits.
    if (commandMutex_.HeldByCurrentThread()) {
        commandMutex_.Lock();
        return true;
    }
    // While anyone waits, the idle thread starts no IDLE; and an IDLE that
    // started before it noticed is ended on the next round.
    ++wanting_;
    bool held = false;
    // EndIdle is repeated before each wait, so an IDLE started after the previous check is ended
    // on the next round. Stoppable waits use 100 ms slices, so a stop is noticed quickly. Only a
    // stoppable caller can end up without the lock.
    while (!held && !(stoppable && stop_.IsSet())) {
        EndIdle();
        held = commandMutex_.LockFor(stoppable ? 100 : 1000);
    }
    --wanting_;
    return held;
}

// Every outside acquire serves at most one queued task and then signals a finished command, which
// restarts the idle thread's quiet period.
void CImapXP::lock()
{
    Acquire(false);
    (void)FlushQueue();
    commandFinished_.Set();
}

void CImapXP::unlock()
{
    // Depth 1 is the outermost release. Inner releases keep an open command, because the outer
    // holder may still finish it.
    if (commandMutex_.Depth() == 1 && commandInProgress_) {
        // The holder left a command unfinished: nobody can tell where its
        // answer ends, so the connection goes.
        TSRX_LOG(LOG_PROTOCOL, "closing the connection: a command was left unfinished");
        socket_.Close();
        commandInProgress_ = 0;
    }
    commandFinished_.Set();
    // A pin taken by SelectMailbox at this depth ends with this release. For example, a pin taken
    // at depth 2 survives a depth-3 unlock but not the depth-2 one.
    if (commandMutex_.Depth() == pinnedDepth_) pinnedDepth_ = 0;
    commandMutex_.Unlock();
}

HRESULT CImapXP::ReadIdle()
{
    for (;;) {
        if (socket_.WaitInput(wake_) == platform::WaitResult::Woken) {
            // wake_ is cleared before the flags are read, so a request made after this point
            // signals again and is not lost.
            wake_.Clear();
            platform::CSyncGuard<platform::CMutex> hold(idleMutex_);
            // DONE goes out once, whether asked for by a waiting thread or by a stop. A failed
            // send closes the socket, so the IDLE cannot be left open.
            if ((doneWanted_ || stop_.IsSet()) && !doneSent_) {
                TSRX_LOG(LOG_PROTOCOL, "<<<<<< DONE");
                doneSent_ = true;
                HRESULT hr = socket_.SendAll("DONE\r\n", 6);
                if (TSRX_FAILED(hr)) {
                    socket_.Close();
                    commandInProgress_ = 0;
                    return SetError(hr, 0);
                }
            }
            continue;
        }
        ULONG code = 0, count = 0;
        LPSPropValue props = nullptr;
        HRESULT hr = ParseLine(code, count, props, nullptr);
        FreeRow(props, count);
        if (TSRX_FAILED(hr)) return EndFailedReply(hr);
        // A parse result of 0 is taken as the IDLE's completion; other lines are freed and the
        // loop keeps reading.
        if (hr == 0) return S_OK;
    }
}

void CImapXP::IdleThread()
{
    // For example, with no period set, a store session waits 5000 ms and other sessions 15000 ms.
    const uint32_t period = idlePeriodMs_   ? idlePeriodMs_
                            : storeSession_ ? kStoreIdleMs
                                            : kAuxiliaryIdleMs;
    while (socket_.IsConnected()) {
        // A quiet period: no command finished for the whole of it.
        uint32_t woke = platform::WaitForAnyEvent({&stop_, &commandFinished_}, period);
        // Index 0 is stop, which ends the loop; index 1 is a finished command, which starts the
        // quiet period again.
        if (woke == platform::WAIT_OBJECT_0) break;
        if (woke == platform::WAIT_OBJECT_0 + 1) {
            // The busy window is hidden only once nobody holds the command lock.
            if (busyShown_ && commandMutex_.Owner() == 0) {
                platform::UserInterface().Busy(false, {});
                busyShown_ = false;
            }
            continue;
        }
        // Someone waits for or holds the connection: the busy window is shown once (unless turned
        // off), and another period is waited.
        if (wanting_ > 0 || !commandMutex_.TryLock()) {
            if (!noBusyWindow_ && !busyShown_) {
                platform::UserInterface().Busy(true, "Server transaction in progress");
                busyShown_ = true;
            }
            continue;
        }
        // The command lock is taken before the idle mutex. When the second is busy, the first is
        // given back and the round is skipped.
        if (!idleMutex_.TryLock()) {
            commandMutex_.Unlock();
            continue;
        }
        // Checked again with both locks held: a thread that started waiting
        // meanwhile gets the connection first.
        if (wanting_ > 0 || stop_.IsSet() || !socket_.IsConnected()) {
            idleMutex_.Unlock();
            commandMutex_.Unlock();
            continue;
        }
        if (busyShown_) {
            platform::UserInterface().Busy(false, {});
            busyShown_ = false;
        }
        // The idle exchange is no command of the owners': their last error
        // text stays.
        std::string ownersText = ErrorText();
        // A pending expunge is sent only when the rights check on the selected mailbox passes. No
        // reply is read for it here.
        if (HasSelectedMailbox() && expungePending_ &&
            SUCCEEDED(CheckRights(SelectedMailbox().c_str(), 0x40, 0x40))) {
            TSRX_LOG(LOG_PROTOCOL, "<<<<<< NOOPNOOP EXPUNGE");
            (void)socket_.SendAll("NOOPNOOP EXPUNGE\r\n", -1);
            expungePending_ = false;
        }
        // DONE counts as sent until the server confirms the IDLE, so an EndIdle during the send
        // requests nothing.
        idleActive_ = false;
        doneSent_ = true;
        doneWanted_ = false;
        // Sessions that are not store sessions send LOGOUT. Its reply is not a continuation, so
        // the socket is closed and the loop ends.
        HRESULT hr = SendCommand(storeSession_ ? "IDLE" : "LOGOUT");
        if (SUCCEEDED(hr)) {
            hr = ReadReply(nullptr, 0, nullptr);
            // A continuation means IDLE is running. From now on, EndIdle can request DONE.
            if (hr == 1) {
                idleActive_ = true;
                doneSent_ = false;
            } else {
                socket_.Close();
            }
        }
        idleMutex_.Unlock();
        if (idleActive_) {
            // This starts IdlingThread's renewal timer for this IDLE.
            idleStarted_.Set();
            // Untagged rows go to the handler until the DONE that another
            // thread asked for brings the IDLE's completion.
            hr = ReadIdle();
            platform::CSyncGuard<platform::CMutex> hold(idleMutex_);
            idleActive_ = false;
            doneSent_ = true;
            doneWanted_ = false;
        }
        // The owners' error text comes back only after a clean idle round; a failure keeps the
        // idle exchange's own text.
        if (SUCCEEDED(hr)) RecordErrorText(ownersText);
        // This releases the lock taken with TryLock through unlock(), so the unfinished-command
        // check applies here as well.
        unlock();
    }
    // Reached once the connection is gone or a stop was seen; the handler is told there is no
    // connection.
    CallHandler(nullptr, FALSE);
    if (busyShown_) {
        platform::UserInterface().Busy(false, {});
        busyShown_ = false;
    }
}

void CImapXP::IdlingThread()
{
    for (;;) {
        // Each round waits for an IDLE to start.
        uint32_t woke = platform::WaitForAnyEvent({&stop_, &idleStarted_}, platform::INFINITE);
        if (woke == platform::WAIT_OBJECT_0 || !socket_.IsConnected()) return;
        // A command finishing first means someone else already ended the IDLE. Only a full quiet
        // renewal period triggers EndIdle, after which the idle thread starts a fresh IDLE.
        woke = platform::WaitForAnyEvent({&stop_, &commandFinished_}, renewPeriodMs_);
        if (woke == platform::WAIT_OBJECT_0) return;
        // Renew IDLE: its completion lets the idle thread start a new one.
        if (woke == platform::WAIT_TIMEOUT) EndIdle();
    }
}

void CImapXP::WorkerThread()
{
    for (;;) {
        uint32_t woke = platform::WaitForAnyEvent({&stop_, &queueEvent_}, platform::INFINITE);
        if (woke == platform::WAIT_OBJECT_0) return;
        // Without a handler, tasks stay queued and nothing is locked.
        if (!handler_) continue;
        // Taking the lock serves one task; a stop while waiting for it ends
        // the thread, so that Connect and Disconnect can join it.
        if (!Acquire(true)) return;
        (void)FlushQueue();
        // FlushQueue signals the queue event again while tasks remain, so the loop serves one task
        // per round until the queue is empty.
        commandFinished_.Set();
        unlock();
    }
}

namespace {
std::string RowMailbox(const ImapRow& row)
{
    const SPropValue* p = PpropFindProp(row.props, row.count, PR_IMAP_MAILBOX);
    return p && p->Value.lpszA ? p->Value.lpszA : "";
}
}  // namespace

// The row is copied, because the caller keeps ownership of its own properties. A failed copy drops
// the task silently.
void CImapXP::QueueRow(const ImapRow& row)
{
    ImapRow copy{};
    if (TSRX_FAILED(CopyRow(row, nullptr, copy))) return;
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        std::string mailbox = RowMailbox(copy);
        // EXISTS rows that name a mailbox are merged; rows without one, and all other kinds, are
        // simply appended.
        if ((copy.code & ~IMAP_WATCH_BIT) == IMAP_EXISTS && !mailbox.empty()) {
            // One task per mailbox: the foreground one at the end (served
            // first), the others at the front.
            bool foreground = mailbox == foreground_;
            auto existing = std::find_if(queue_.begin(), queue_.end(), [&](const ImapRow& r) {
                return (r.code & ~IMAP_WATCH_BIT) == IMAP_EXISTS && RowMailbox(r) == mailbox;
            });
            if (existing != queue_.end()) {
                // The back of the queue is served first, so a foreground task already last, or a
                // background one already first, is left alone and the new copy is freed. Otherwise
                // the old entry is removed and the new one placed.
                bool inPlace =
                    foreground ? existing + 1 == queue_.end() : existing == queue_.begin();
                if (inPlace) {
                    FreeRow(copy.props, copy.count);
                    queueEvent_.Set();
                    return;
                }
                FreeRow(existing->props, existing->count);
                queue_.erase(existing);
            }
            if (foreground)
                queue_.push_back(copy);
            else
                queue_.push_front(copy);
        } else {
            queue_.push_back(copy);
        }
    }
    queueEvent_.Set();
}

void CImapXP::Queue(const char* mailbox)
{
    // A mailbox-changed task: an EXISTS row with only the mailbox.
    SPropValue value{};
    value.ulPropTag = PR_IMAP_MAILBOX;
    // A null name becomes an empty one, and QueueRow then appends such a row without merging.
    value.Value.lpszA = const_cast<char*>(mailbox ? mailbox : "");
    // The stack value may go out of scope on return because QueueRow copies the row before then.
    ImapRow row{IMAP_EXISTS, 1, &value};
    QueueRow(row);
}

HRESULT CImapXP::FlushQueue()
{
    ImapRow task{};
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        // An empty queue gives S_FALSE.
        if (queue_.empty()) return S_FALSE;
        task = queue_.back();
        queue_.pop_back();
        // Only one task is taken per call; the event is set again so the worker comes back for the
        // rest.
        if (!queue_.empty()) queueEvent_.Set();
    }
    // The handler runs outside queueLock_, so it may queue rows itself without blocking on the
    // non-recursive mutex.
    CallHandler(&task, TRUE);
    FreeRow(task.props, task.count);
    return S_OK;
}

void CImapXP::SetForegroundMailbox(const char* name)
{
    std::lock_guard<std::mutex> hold(queueLock_);
    foreground_ = name ? name : "";
    auto found = std::find_if(queue_.begin(), queue_.end(), [&](const ImapRow& r) {
        return (r.code & ~IMAP_WATCH_BIT) == IMAP_EXISTS && RowMailbox(r) == foreground_;
    });
    // A pending task for the new foreground mailbox is moved to the back, to be served next; later
    // rows for it go there too.
    if (found != queue_.end() && found + 1 != queue_.end()) {
        ImapRow row = *found;
        queue_.erase(found);
        queue_.push_back(row);
    }
}

size_t CImapXP::QueuedTasks()
{
    std::lock_guard<std::mutex> hold(queueLock_);
    return queue_.size();
}

HRESULT CImapXP::SelectMailbox(const char* name, BOOL keep)
{
    std::string wanted = name ? name : "";
    // Selecting the mailbox that is already selected sends nothing; keep only pins it at the
    // current lock depth.
    if (HasSelectedMailbox() && SelectedMailbox() == wanted) {
        if (keep) pinnedDepth_ = commandMutex_.Depth();
        SetNoopPending();
        return S_OK;
    }
    // While a pin holds, switching mailboxes is refused with MAPI_E_BUSY, not forced.
    if (HasSelectedMailbox() && pinnedDepth_ != 0)
        return TSRX_SESSION_FAIL(MAPI_E_BUSY, "Another mailbox is kept selected by a caller");
    // The pin is taken before SELECT, at the depth of the caller's current lock.
    if (keep) pinnedDepth_ = commandMutex_.Depth();
    ForgetSelectedMailbox();
    HRESULT hr = SendCommand("SELECT %s", Quote(wanted).c_str());
    if (TSRX_FAILED(hr)) return hr;
    // The mailbox is recorded as selected once the command is sent, and forgotten again if reading
    // the reply fails.
    SetSelectedMailbox(wanted);
    if (TSRX_FAILED(hr = ReadReply(nullptr, 0, nullptr))) {
        ForgetSelectedMailbox();
        return hr;
    }
    SetNoopPending();
    return S_OK;
}

HRESULT CImapXP::UnselectMailbox(BOOL keepSelected)
{
    HRESULT hr = S_OK;
    // keepSelected leaves the mailbox selected and only drops the pin. Otherwise the selection is
    // forgotten even when UNSELECT fails.
    if (!keepSelected && HasSelectedMailbox()) {
        if (SUCCEEDED(hr = SendCommand("UNSELECT"))) hr = ReadReply(nullptr, 0, nullptr);
        ForgetSelectedMailbox();
    }
    pinnedDepth_ = 0;
    return hr;
}

HRESULT CImapXP::CheckRights(const char* name, ULONG mask, ULONG expected)
{
    ImapRows* rows = nullptr;
    HRESULT hr = SendCommand("MYRIGHTS %s", Quote(name ? name : "").c_str());
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = ReadReply(nullptr, ImapMask(IMAP_MYRIGHTS), &rows)))
        return hr;
    // Only a reply with exactly one rights row can deny access. With no row or no PR_RIGHTS, the
    // read's own result is returned.
    if (rows && rows->count == 1) {
        const SPropValue* rights =
            PpropFindProp(rows->rows[0].props, rows->rows[0].count, PR_RIGHTS);
        // Only the masked bits are compared. For example, with mask 0x3 and expected 0x1, rights
        // 0x5 pass, because 0x5 & 0x3 gives 0x1.
        if (rights && (static_cast<ULONG>(rights->Value.l) & mask) != (expected & mask))
            hr = E_ACCESSDENIED;
    }
    MAPIFreeBuffer(rows);
    return hr;
}

HRESULT CImapXP::CheckMessage(ULONG uid)
{
    ImapRows* rows = nullptr;
    HRESULT hr = SendCommand("UID FETCH %u (UID FLAGS %s)", static_cast<unsigned>(uid),
                             "XATTR (\"MAPI-*\")");
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = ReadReply(nullptr, ImapMask(IMAP_FETCH), &rows)))
        return hr;
    // With no rows, the message counts as missing.
    hr = MAPI_E_NOT_FOUND;
    // Rows are scanned from the last one; the first row with the wanted UID decides, and a set
    // deleted flag counts as not found.
    for (ULONG i = rows ? rows->count : 0; i-- > 0;) {
        const ImapRow& row = rows->rows[i];
        const SPropValue* found = PpropFindProp(row.props, row.count, PR_IMAP_UID);
        if (!found || static_cast<ULONG>(found->Value.l) != uid) continue;
        const SPropValue* flags = PpropFindProp(row.props, row.count, PR_IMAP_FLAGS);
        hr = flags && (flags->Value.l & IMAP_FLAG_DELETED) ? MAPI_E_NOT_FOUND : S_OK;
        break;
    }
    MAPIFreeBuffer(rows);
    return hr;
}

HRESULT CImapXP::CheckQuota(const char* name, ULONG& freeKb, ULONG neededBytes)
{
    // freeKb stays 0xFFFFFFFF unless exactly one quota row carries both used and limit.
    freeKb = 0xFFFFFFFFu;
    ImapRows* rows = nullptr;
    HRESULT hr = SendCommand("GETQUOTAROOT %s", Quote(name ? name : "").c_str());
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = ReadReply(nullptr, ImapMask(IMAP_QUOTA), &rows)))
        return hr;
    if (rows && rows->count == 1) {
        const ImapRow& row = rows->rows[0];
        const SPropValue* used = PpropFindProp(row.props, row.count, PR_IMAP_QUOTA_USED);
        const SPropValue* limit = PpropFindProp(row.props, row.count, PR_IMAP_QUOTA_LIMIT);
        if (used && limit) {
            auto u = static_cast<ULONG>(used->Value.l), l = static_cast<ULONG>(limit->Value.l);
            // Usage at or over the limit gives 0, never a wrapped value. For example, used 900 and
            // limit 1000 give 100.
            freeKb = u >= l ? 0 : l - u;
            // The needed bytes are rounded up to 1024-byte units. For example, 150000 bytes need
            // 147 units, and with 100 free the check fails with MAPI_E_NOT_ENOUGH_DISK.
            if (neededBytes && freeKb < (neededBytes + 1023) / 1024) hr = MAPI_E_NOT_ENOUGH_DISK;
        }
    }
    MAPIFreeBuffer(rows);
    return hr;
}

}  // namespace tsrx
