// The session's life: connecting and logging in, the command lock, the idle
// machinery that lets the server push changes, and the task queue.
#include "mapi/tsrxp32/ImapXP.h"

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
#include "platform/UserInterface.h"

namespace tsrx {

namespace {

// The idle thread's quiet period when SetIdlePeriods gave 0: 5 s for a store session and 15 s
// otherwise.
constexpr uint32_t kStoreIdleMs = 5000;
constexpr uint32_t kAuxiliaryIdleMs = 15000;

// A property of the section, or nothing.
struct SectionProps {
    // Owns the buffer that GetProps returns and frees it on destruction. Find compares the whole
    // tag, type included, so an entry that came back under another tag counts as absent, and the
    // caller's fallback applies.
    LPSPropValue values = nullptr;
    ULONG count = 0;
    ~SectionProps() { MAPIFreeBuffer(values); }
    const SPropValue* Find(ULONG tag) const
    {
        for (ULONG i = 0; i < count; ++i)
            if (values[i].ulPropTag == tag) return &values[i];
        return nullptr;
    }
    std::string Text(ULONG tag) const
    {
        const SPropValue* p = Find(tag);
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

CImapXP::~CImapXP()
{
    // The threads are stopped before the socket closes. Rows still queued are freed under
    // queueLock_.
    StopThreads();
    socket_.Close();
    std::lock_guard<std::mutex> hold(queueLock_);
    for (ImapRow& row : queue_)
        FreeRow(row.props, row.count);
    queue_.clear();
}

std::string CImapXP::Quote(std::string_view text)
{
    // Makes an IMAP quoted string: each quote and backslash gets a backslash, so a"b becomes
    // "a\"b".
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
    if (!section) return;
    LPSPropValue value = nullptr;
    // state_ keeps its current value when the section holds no stored state.
    if (SUCCEEDED(HrGetOneProp(section, PR_TSRX_STATE, &value)) && value)
        state_ = static_cast<ULONG>(value->Value.l);
    MAPIFreeBuffer(value);
}

void CImapXP::SetClientId(const uint8_t id[16])
{
    std::memcpy(clientId_, id, 16);
    hasClientId_ = true;
}

void CImapXP::SetIdlePeriods(uint32_t idleMs, uint32_t renewMs)
{
    idlePeriodMs_ = idleMs;
    renewPeriodMs_ = renewMs;
}

HRESULT CImapXP::SetState(ULONG flags)
{
    // state_ changes even when the profile write fails. The write's result is what is returned.
    state_ = flags;
    if (!stateSection_) return S_OK;
    SPropValue value{};
    value.ulPropTag = PR_TSRX_STATE;
    value.Value.l = static_cast<LONG>(flags);
    return HrSetOneProp(stateSection_, &value);
}

void CImapXP::CallHandler(ImapRow* row, BOOL deferred)
{
    if (handler_) handler_(context_, this, row, deferred);
}

HRESULT CImapXP::Connect(IProfSect* section, ULONG flags)
{
    // A live connection returns at once, without reading the section. Otherwise the old threads
    // are stopped before anything else.
    if (socket_.IsConnected()) return S_OK;
    StopThreads();
    if (!section) return SetError(MAPI_E_UNCONFIGURED, 0);
    SizedSPropTagArray<14> tags{
        14,
        {PR_TSRX_SERVER, PR_TSRX_PORT, PR_TSRX_STARTTLS, PR_TSRX_CRAM_MD5, PR_TSRX_NO_BUSY_WINDOW,
         PR_TSRX_AUTH_METHOD, PR_TSRX_REFRESH, PR_TSRX_PASSWORD_FALLBACK, PR_TSRX_ACCOUNT,
         PR_TSRX_PASSWORD, PR_TSRX_TLS_CA_FILE, PR_TSRX_TLS_PIN, 0x66B2000B, PR_TSRX_IMPLICIT_TLS}};
    SectionProps props;
    HRESULT hr = section->GetProps(tags.get(), 0, &props.count, &props.values);
    if (FAILED(hr)) return SetError(hr, 0);
    std::string host = props.Text(PR_TSRX_SERVER);
    if (!props.Find(PR_TSRX_SERVER) || host.empty()) {
        errorText_ = "No server is configured";
        tsrx::SetErrorText(errorText_);
        return MAPI_E_UNCONFIGURED;
    }
    // Port 143 is used when none is set. Port 993 means TLS from the start, whatever the
    // implicit-TLS setting says.
    ULONG port = props.Long(PR_TSRX_PORT, 143);
    bool implicitTls = port == 993 || props.Bool(PR_TSRX_IMPLICIT_TLS, false);
    bool startTls = props.Bool(PR_TSRX_STARTTLS, false);
    bool cramMd5 = props.Bool(PR_TSRX_CRAM_MD5, false);
    noBusyWindow_ = props.Bool(PR_TSRX_NO_BUSY_WINDOW, false);
    ULONG method = props.Long(PR_TSRX_AUTH_METHOD, 0);
    bool refresh = props.Bool(PR_TSRX_REFRESH, true);
    bool fallback = props.Bool(PR_TSRX_PASSWORD_FALLBACK, false);
    std::string user = props.Text(PR_TSRX_ACCOUNT);
    std::string password = props.Text(PR_TSRX_PASSWORD);
    socket_.SetTlsOptions(props.Text(PR_TSRX_TLS_CA_FILE), props.Text(PR_TSRX_TLS_PIN));
    // The prompt is skipped for method 2, the GSSAPI path below, which asks later only if it falls
    // back to a password.
    if (!props.Find(PR_TSRX_PASSWORD) && method != 2) {
        if (!platform::UserInterface().PromptPassword("Password for " + user + " on " + host, user,
                                                      password)) {
            errorText_ = "No password was given";
            tsrx::SetErrorText(errorText_);
            return MAPI_E_UNCONFIGURED;
        }
    }
    // The handler gets a null row with FALSE here, before the attempt. It gets a null row with
    // TRUE only after a successful login and thread start.
    ForgetSelectedMailbox();
    pinnedDepth_ = 0;
    commandInProgress_ = 0;
    CallHandler(nullptr, FALSE);

    // When offline and not forced, the socket is closed. IMAP_CONNECT_OFFLINE_OK makes the result
    // 1, a success code; otherwise the result is MAPI_E_NETWORK_ERROR.
    if (!(state_ & IMAP_STATE_ONLINE) && !(flags & IMAP_CONNECT_EVEN_OFFLINE)) {
        socket_.Close();
        SetError(E_FAIL, 10048);
        return (flags & IMAP_CONNECT_OFFLINE_OK) ? 1 : MAPI_E_NETWORK_ERROR;
    }
    if (FAILED(platform::DialIfNeeded({0, {}, (state_ & IMAP_STATE_DIALUP) != 0}))) {
        // state_ is assigned directly and becomes exactly IMAP_STATE_DIALUP, so every other flag
        // is dropped. It is not written to the profile.
        state_ = IMAP_STATE_DIALUP;
        return SetError(E_FAIL, 10048);
    }
    if (FAILED(hr = socket_.Connect(host.c_str(), static_cast<uint16_t>(port), implicitTls)))
        return SetError(hr, 0);
    // From here on a failure closes the socket: a half-logged-in session is
    // never reused.
    auto failed = [&](HRESULT result) {
        socket_.Close();
        return result;
    };
    ULONG code = 0, count = 0;
    LPSPropValue greeting = nullptr;
    // The greeting's rows are freed unread. Only its status decides whether STARTTLS is tried.
    if (FAILED(hr = ParseLine(code, count, greeting, nullptr))) return failed(hr);
    FreeRow(greeting, count);
    if (code == IMAP_OK && startTls && !implicitTls) {
        ULONG final = 0;
        if (FAILED(hr = SendCommand("STARTTLS")) || FAILED(hr = ReadReply(&final, 0, nullptr)))
            return failed(hr);
        // The TLS handshake runs only after an OK reply to STARTTLS.
        if (final == IMAP_OK && FAILED(hr = socket_.Handshake())) return failed(SetError(hr, 0));
    }
    bool loggedIn = false;
    // A failed GSSAPI login falls back to password login only when fallback is set and the socket
    // is still open. In that case a password is asked for if none is stored.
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
    if (!loggedIn && FAILED(hr = Login(user, password, cramMd5, section))) return failed(hr);
    if (FAILED(hr = AfterLogin(section))) return failed(hr);
    // The threads start only once login and AfterLogin have succeeded.
    StartThreads(refresh);
    CallHandler(nullptr, TRUE);
    return S_OK;
}

HRESULT CImapXP::Login(const std::string& account, std::string password, bool cramMd5, IProfSect*)
{
    std::string user = account;
    // The loop repeats until the server answers OK. A NO asks for a new password, with errorText_
    // as the prompt, and any other status ends with MAPI_E_EXTENDED_ERROR.
    for (;;) {
        HRESULT hr;
        ULONG final = 0;
        if (cramMd5) {
            if (FAILED(hr = SendCommand("AUTHENTICATE CRAM-MD5"))) return hr;
            ImapRows* rows = nullptr;
            hr = ReadReply(&final, ImapMask(IMAP_CONTINUATION), &rows);
            if (FAILED(hr)) return hr;
            std::string challenge;
            // A ReadReply result of 1 is taken as a continuation. The challenge is the
            // Base64-decoded PR_COMMENT of the last row.
            if (hr == 1 && rows && rows->count > 0) {
                const SPropValue* comment =
                    PpropFindProp(rows->rows[rows->count - 1].props,
                                  rows->rows[rows->count - 1].count, PR_COMMENT);
                if (comment) challenge = Base64Decode(comment->Value.lpszA);
            }
            MAPIFreeBuffer(rows);
            if (hr == 1) {
                // This is the CRAM-MD5 answer: the user name, a space and the lowercase hex
                // HMAC-MD5 of password and challenge, all Base64-encoded. With no continuation,
                // the status of the first reply stands.
                std::string answer =
                    Base64Encode(user + " " + HexLower(HmacMd5(password, challenge))) + "\r\n";
                if (FAILED(hr = socket_.SendAll(answer.data(), static_cast<LONG>(answer.size()))))
                    return SetError(hr, 0);
                if (FAILED(hr = ReadReply(&final, 0, nullptr))) return hr;
            }
        } else {
            // "{n+}" is a non-synchronizing literal of n bytes, so the password follows in the
            // same send without waiting for a continuation.
            hr = SendCommand("LOGIN %s {%u+}\r\n%s", Quote(user).c_str(),
                             static_cast<unsigned>(password.size()), password.c_str());
            if (FAILED(hr)) return hr;
            if (FAILED(hr = ReadReply(&final, 0, nullptr))) return hr;
        }
        if (final == IMAP_OK) return S_OK;
        if (final != IMAP_NO) return MAPI_E_EXTENDED_ERROR;
        // A refused login asks for the password again.
        TSRX_LOG(LOG_PROTOCOL, "login refused for %s: %s", user.c_str(), errorText_.c_str());
        password.clear();
        if (!platform::UserInterface().PromptPassword(errorText_, user, password)) {
            errorText_ = "The login was cancelled";
            tsrx::SetErrorText(errorText_);
            return MAPI_E_UNCONFIGURED;
        }
    }
}

HRESULT CImapXP::LoginGssapi(const std::string& host)
{
    // SASL GSSAPI: context tokens until the context is complete, then the
    // server's security-layer offer is answered with no layer and the
    // user's principal name.
    auto refused = [&](HRESULT status) {
        errorText_ = FormatText(10023, static_cast<unsigned>(status));
        if (!tsrx::ErrorText().empty()) errorText_ += " (" + tsrx::ErrorText() + ")";
        tsrx::SetErrorText(errorText_);
        return MAPI_E_EXTENDED_ERROR;
    };
    std::unique_ptr<platform::CGssContext> context;
    HRESULT hr = platform::CGssContext::Client("imap@" + host, context);
    if (FAILED(hr)) return refused(hr);
    std::string principal, token;
    if (FAILED(hr = context->ClientPrincipal(principal)) || FAILED(hr = context->Step({}, token)))
        return refused(hr);
    // The first context token goes with the command as its initial response.
    if (FAILED(hr = SendCommand("AUTHENTICATE GSSAPI %s", Base64Encode(token).c_str()))) return hr;
    for (;;) {
        ULONG final = 0;
        ImapRows* rows = nullptr;
        hr = ReadReply(&final, ImapMask(IMAP_CONTINUATION), &rows);
        if (FAILED(hr)) return hr;
        std::string challenge;
        if (hr == 1 && rows && rows->count > 0) {
            const ImapRow& row = rows->rows[rows->count - 1];
            if (const SPropValue* comment = PpropFindProp(row.props, row.count, PR_COMMENT))
                challenge = Base64Decode(comment->Value.lpszA);
        }
        MAPIFreeBuffer(rows);
        // Any reply other than a continuation ends the exchange, and only a tagged OK counts as
        // success.
        if (hr != 1) return final == IMAP_OK ? S_OK : MAPI_E_EXTENDED_ERROR;
        std::string answer;
        HRESULT step = S_OK;
        if (!context->Complete()) {
            step = context->Step(challenge, answer);
        } else {
            std::string offer;
            step = context->Unwrap(challenge, offer);
            if (SUCCEEDED(step) && offer.size() < 4) step = E_FAIL;
            // The first four octets of the unwrapped offer are sent back ahead of the principal.
            // An offer shorter than four octets fails the step.
            if (SUCCEEDED(step))
                step = context->Wrap(offer.substr(0, 4) + principal, false, answer);
        }
        if (FAILED(step)) {
            // Abandon the exchange so the server ends the command.
            (void)socket_.SendAll("*\r\n", 3);
            (void)ReadReply(nullptr, 0, nullptr);
            return refused(step);
        }
        std::string line = Base64Encode(answer) + "\r\n";
        if (FAILED(hr = socket_.SendAll(line.data(), static_cast<LONG>(line.size()))))
            return SetError(hr, 0);
    }
}

HRESULT CImapXP::AfterLogin(IProfSect* section)
{
    ULONG final = 0;
    // The ENABLE command differs between a store session and any other session, and a non-OK
    // answer ends the login.
    HRESULT hr = storeSession_
                     ? SendCommand("ENABLE MAPI SYNC %s", ModuleVersionText(false).c_str())
                     : SendCommand("ENABLE EXTENSIONS");
    if (FAILED(hr) || FAILED(hr = ReadReply(&final, 0, nullptr))) return hr;
    if (final != IMAP_OK) return MAPI_E_EXTENDED_ERROR;

    ImapRows* rows = nullptr;
    if (FAILED(hr = SendCommand("GETMAILTRAILER")) ||
        FAILED(hr = ReadReply(&final, ImapMask(IMAP_MAILTRAILER), &rows)))
        return hr;
    const SPropValue* trailer = nullptr;
    if (final == IMAP_OK && rows && rows->count > 0)
        trailer = PpropFindProp(rows->rows[0].props, rows->rows[0].count, PR_BODY);
    // The trailer is written to the profile section when the reply carries one, and deleted from
    // it otherwise.
    if (trailer) {
        SPropValue value{};
        value.ulPropTag = PR_TSRX_MAIL_TRAILER;
        value.Value.lpszA = trailer->Value.lpszA;
        (void)HrSetOneProp(section, &value);
    } else {
        SizedSPropTagArray<1> gone{1, {PR_TSRX_MAIL_TRAILER}};
        (void)section->DeleteProps(gone.get(), nullptr);
    }
    // rows is freed only after the write, since value points into its strings.
    MAPIFreeBuffer(rows);

    if (hasClientId_) {
        // The 16-byte client ID is sent as 32 lowercase hex digits. A refusal shows an error box
        // and fails with MAPI_E_NO_SUPPORT.
        std::string hex = HexLower(clientId_, sizeof clientId_);
        if (FAILED(hr = SendCommand("SYNC CLIENTID \"%s\"", hex.c_str()))) return hr;
        if (FAILED(hr = ReadReply(&final, 0, nullptr))) return hr;
        if (final != IMAP_OK) {
            MessageBoxText(platform::MB_OK | platform::MB_ICONERROR, 10081);
            errorText_ = LoadText(10081);
            tsrx::SetErrorText(errorText_);
            return MAPI_E_NO_SUPPORT;
        }
    }
    return S_OK;
}

HRESULT CImapXP::Disconnect()
{
    // The threads stop first (the lock ends a running IDLE), so that nothing
    // touches the socket once it is closed.
    stop_.Set();
    if (socket_.IsConnected()) {
        lock();
        // LOGOUT is sent only on a live socket, and its outcome is ignored; Disconnect always
        // returns S_OK.
        if (SUCCEEDED(SendCommand("LOGOUT"))) (void)ReplyIgnore2();
        unlock();
    }
    StopThreads();
    socket_.Close();
    return S_OK;
}

void CImapXP::StartThreads(bool refresh)
{
    // stop_ has to be cleared before the threads start, or each would see it set and return at
    // once. The idling thread runs only for a store session with refresh on.
    stop_.Reset();
    idleThread_ = std::thread([this] { IdleThread(); });
    if (storeSession_ && refresh) idlingThread_ = std::thread([this] { IdlingThread(); });
    workerThread_ = std::thread([this] { WorkerThread(); });
}

void CImapXP::StopThreads()
{
    // stop_ stays set afterwards; only StartThreads clears it.
    stop_.Set();
    // A thread may stop the session from inside itself (a handler that
    // disconnects); it is not waited for.
    for (std::thread* thread : {&idleThread_, &idlingThread_, &workerThread_}) {
        if (!thread->joinable()) continue;
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
}

void CImapXP::EndIdle()
{
    platform::CSyncGuard<platform::CMutex> hold(idleMutex_);
    // DONE goes out at most once per IDLE, whether the idling thread's renewal or lock() asks
    // first. doneSent_ is cleared only when a new IDLE is answered.
    if (idleActive_ && !doneSent_) {
        TSRX_LOG(LOG_PROTOCOL, "<<<<<< DONE");
        (void)socket_.SendAll("DONE\r\n", 6);
        doneSent_ = true;
    }
}

void CImapXP::lock()
{
    // The order matters. DONE ends any running IDLE, so the idle thread's read returns and it
    // releases commandMutex_. After the lock is taken, one queued task is served, and
    // commandFinished_ then restarts the idle thread's quiet period.
    EndIdle();
    commandMutex_.Lock();
    (void)FlushQueue();
    commandFinished_.Set();
}

void CImapXP::unlock()
{
    commandFinished_.Set();
    // A mailbox pinned with keep stays pinned until the lock level that pinned it is released. A
    // pin made at depth 2 is cleared when that depth unlocks.
    if (commandMutex_.Depth() == pinnedDepth_) pinnedDepth_ = 0;
    commandMutex_.Unlock();
}

void CImapXP::IdleThread()
{
    const uint32_t period = idlePeriodMs_   ? idlePeriodMs_
                            : storeSession_ ? kStoreIdleMs
                                            : kAuxiliaryIdleMs;
    while (socket_.IsConnected()) {
        // A quiet period: no command finished for the whole of it.
        uint32_t woke = platform::WaitForAnyEvent({&stop_, &commandFinished_}, period);
        // The first event is stop_, which ends the thread. The second is a finished command, which
        // hides the busy window when nobody holds the lock and restarts the wait. A timeout falls
        // through to try an IDLE.
        if (woke == platform::WAIT_OBJECT_0) break;
        if (woke == platform::WAIT_OBJECT_0 + 1) {
            if (busyShown_ && commandMutex_.Owner() == 0) {
                platform::UserInterface().Busy(false, {});
                busyShown_ = false;
            }
            continue;
        }
        // When another thread holds the command lock, the busy window is shown unless it is turned
        // off, and the next period is waited for.
        if (!commandMutex_.TryLock()) {
            if (!noBusyWindow_ && !busyShown_) {
                platform::UserInterface().Busy(true, "Server transaction in progress");
                busyShown_ = true;
            }
            continue;
        }
        if (!idleMutex_.TryLock()) {
            commandMutex_.Unlock();
            continue;
        }
        if (busyShown_) {
            platform::UserInterface().Busy(false, {});
            busyShown_ = false;
        }
        // A pending expunge goes out as a raw line, not through SendCommand, and only when
        // CheckRights accepts the selected mailbox.
        if (HasSelectedMailbox() && expungePending_ &&
            SUCCEEDED(CheckRights(SelectedMailbox().c_str(), 0x40, 0x40))) {
            TSRX_LOG(LOG_PROTOCOL, "<<<<<< NOOPNOOP EXPUNGE");
            (void)socket_.SendAll("NOOPNOOP EXPUNGE\r\n", -1);
            expungePending_ = false;
        }
        idleActive_ = false;
        // idleMutex_ is held while IDLE is sent and answered, so EndIdle cannot send DONE before
        // the continuation arrives. For a non-store session the command is LOGOUT. Any result
        // other than 1 closes the socket, and the loop then ends.
        HRESULT hr = SendCommand(storeSession_ ? "IDLE" : "LOGOUT");
        if (SUCCEEDED(hr)) {
            hr = ReadReply(nullptr, 0, nullptr);
            if (hr == 1) {
                idleActive_ = true;
                doneSent_ = false;
            } else {
                socket_.Close();
            }
        }
        idleMutex_.Unlock();
        if (idleActive_) {
            // idleStarted_ lets the idling thread start timing the renewal.
            idleStarted_.Set();
            // Untagged rows go to the handler until another thread's DONE
            // brings the IDLE's completion.
            hr = ReplyIgnore2();
            platform::CSyncGuard<platform::CMutex> hold(idleMutex_);
            // idleActive_ is cleared under idleMutex_, so no DONE is sent for an IDLE that has
            // already ended.
            idleActive_ = false;
        }
        unlock();
        if (FAILED(hr)) break;
    }
    // On leaving, the handler gets a null row with FALSE, and any busy window is hidden.
    CallHandler(nullptr, FALSE);
    if (busyShown_) {
        platform::UserInterface().Busy(false, {});
        busyShown_ = false;
    }
}

void CImapXP::IdlingThread()
{
    for (;;) {
        uint32_t woke = platform::WaitForAnyEvent({&stop_, &idleStarted_}, platform::INFINITE);
        if (woke == platform::WAIT_OBJECT_0 || !socket_.IsConnected()) return;
        // A command that finishes within the renewal period has already ended the IDLE through
        // lock(). In that case no DONE is sent, and the thread waits for the next start.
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
        // Without a handler the task stays queued, and the next queueEvent_ tries again.
        if (!handler_) continue;
        // Taking the lock serves one task.
        lock();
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

void CImapXP::QueueRow(const ImapRow& row)
{
    ImapRow copy{};
    // The row is copied, and the copy is what the queue owns and later frees.
    if (FAILED(CopyRow(row, nullptr, copy))) return;
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        std::string mailbox = RowMailbox(copy);
        // The watch bit is masked off before the code is compared. Only EXISTS rows with a
        // non-empty mailbox are merged. An EXISTS with an empty name, such as Queue(null), goes to
        // the back like any other row.
        if ((copy.code & ~IMAP_WATCH_BIT) == IMAP_EXISTS && !mailbox.empty()) {
            // One task per mailbox: the foreground one at the end (served
            // first), the others at the front.
            bool foreground = mailbox == foreground_;
            auto existing = std::find_if(queue_.begin(), queue_.end(), [&](const ImapRow& r) {
                return (r.code & ~IMAP_WATCH_BIT) == IMAP_EXISTS && RowMailbox(r) == mailbox;
            });
            // Queue [B, A] with foreground A: a new A is already last, so it is dropped. A new B
            // is already first, so it is dropped too. Otherwise the old entry is freed and moved.
            // The event is set even when the copy is dropped.
            if (existing != queue_.end()) {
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
            // FlushQueue takes from the back, so rows other than mailbox tasks are served next,
            // the newest first.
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
    // A null mailbox is queued with an empty name, so it is never merged with another task.
    value.Value.lpszA = const_cast<char*>(mailbox ? mailbox : "");
    ImapRow row{IMAP_EXISTS, 1, &value};
    QueueRow(row);
}

HRESULT CImapXP::FlushQueue()
{
    ImapRow task{};
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        if (queue_.empty()) return S_FALSE;
        // The back is served first. The event is set again while tasks remain, so the worker comes
        // back for the next one.
        task = queue_.back();
        queue_.pop_back();
        if (!queue_.empty()) queueEvent_.Set();
    }
    // The handler runs outside queueLock_, so it can queue more tasks. The row is freed after it
    // returns.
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
    // A pending task of the new foreground mailbox is moved to the back, to be served next. The
    // row moves as it is, and nothing is freed.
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
    // The same mailbox sends no SELECT. With keep, it is pinned at the current lock depth.
    if (HasSelectedMailbox() && SelectedMailbox() == wanted) {
        if (keep) pinnedDepth_ = commandMutex_.Depth();
        SetNoopPending();
        return S_OK;
    }
    // Switching away from a pinned mailbox is refused with MAPI_E_BUSY.
    if (HasSelectedMailbox() && pinnedDepth_ != 0) return MAPI_E_BUSY;
    if (keep) pinnedDepth_ = commandMutex_.Depth();
    ForgetSelectedMailbox();
    HRESULT hr = SendCommand("SELECT %s", Quote(wanted).c_str());
    if (FAILED(hr)) return hr;
    // The selection is recorded before the reply is read. A failed reply forgets it again.
    SetSelectedMailbox(wanted);
    if (FAILED(hr = ReadReply(nullptr, 0, nullptr))) {
        ForgetSelectedMailbox();
        return hr;
    }
    SetNoopPending();
    return S_OK;
}

HRESULT CImapXP::UnselectMailbox(BOOL keepSelected)
{
    HRESULT hr = S_OK;
    // With keepSelected, nothing is sent. Otherwise the selection is forgotten even if UNSELECT
    // fails, and the pin is cleared either way.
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
    if (FAILED(hr) || FAILED(hr = ReadReply(nullptr, ImapMask(IMAP_MYRIGHTS), &rows))) return hr;
    // The check fails only when exactly one MYRIGHTS row carries PR_RIGHTS with masked bits other
    // than expected. With mask 0x6 and expected 0x2, bit 0x2 must be set and bit 0x4 clear. No
    // row, or several, leaves hr as ReadReply gave it.
    if (rows && rows->count == 1) {
        const SPropValue* rights =
            PpropFindProp(rows->rows[0].props, rows->rows[0].count, PR_RIGHTS);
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
    if (FAILED(hr) || FAILED(hr = ReadReply(nullptr, ImapMask(IMAP_FETCH), &rows))) return hr;
    hr = MAPI_E_NOT_FOUND;
    // The rows are searched from the last. The first one whose UID matches decides: found, or not
    // found if it has the deleted flag. When no row matches, the result is MAPI_E_NOT_FOUND.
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
    // The largest ULONG means the quota is unknown, which is what freeKb stays when the reply has
    // no single row with both values.
    freeKb = 0xFFFFFFFFu;
    ImapRows* rows = nullptr;
    HRESULT hr = SendCommand("GETQUOTAROOT %s", Quote(name ? name : "").c_str());
    if (FAILED(hr) || FAILED(hr = ReadReply(nullptr, ImapMask(IMAP_QUOTA), &rows))) return hr;
    if (rows && rows->count == 1) {
        const ImapRow& row = rows->rows[0];
        const SPropValue* used = PpropFindProp(row.props, row.count, PR_IMAP_QUOTA_USED);
        const SPropValue* limit = PpropFindProp(row.props, row.count, PR_IMAP_QUOTA_LIMIT);
        if (used && limit) {
            auto u = static_cast<ULONG>(used->Value.l), l = static_cast<ULONG>(limit->Value.l);
            // Usage at or over the limit gives 0. neededBytes is rounded up to whole KB: 1500
            // bytes need (1500+1023)/1024 = 2, so freeKb 1 gives MAPI_E_NOT_ENOUGH_DISK.
            freeKb = u >= l ? 0 : l - u;
            if (neededBytes && freeKb < (neededBytes + 1023) / 1024) hr = MAPI_E_NOT_ENOUGH_DISK;
        }
    }
    MAPIFreeBuffer(rows);
    return hr;
}

}  // namespace tsrx
