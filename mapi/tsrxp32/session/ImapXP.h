#pragma once
// One protocol session with the server. This part is the command and
// response engine: commands go out as tagged lines, and every line that
// comes back becomes a response row of MAPI properties.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/tsrxp32/session/ImapTags.h"
#include "mapi/tsrxp32/session/TCPSSLSocket.h"
#include "platform/Sync.h"

namespace tsrx {

class CImapXP;

// Response codes of the rows.
enum ImapCode : ULONG {
    IMAP_UNKNOWN = 0,
    IMAP_OK = 1,
    IMAP_NO = 2,
    IMAP_BAD = 3,
    IMAP_BYE = 4,
    IMAP_LIST = 5,
    IMAP_LSUB = 6,
    IMAP_STATUS = 7,
    IMAP_FETCH = 8,
    IMAP_STORE = 9,
    IMAP_FLAGS = 10,
    IMAP_EXISTS = 11,
    IMAP_RECENT = 12,
    IMAP_EXPUNGE = 13,
    IMAP_CONTINUATION = 14,
    IMAP_CAPABILITY = 15,
    IMAP_ACL = 16,
    IMAP_WEBFILEDATA = 17,
    IMAP_MAPICODE = 18,
    IMAP_MYRIGHTS = 19,
    IMAP_SPECIALMAILBOX = 20,
    IMAP_CLIENTSETTINGS = 21,
    IMAP_MAILBOXMODIFIED = 22,
    IMAP_MAILTRAILER = 23,
    IMAP_ACCOUNTRULES = 24,
    IMAP_ACCOUNTSETTINGS = 25,
    IMAP_MAKECALL = 26,
    IMAP_DIRECTORYDATA = 27,
    IMAP_QUOTA = 28,
    IMAP_QUOTAROOT = 29,
    IMAP_TIME = 30,
    IMAP_SYNC = 31,
    IMAP_IDLING = 32,
};
constexpr ULONG IMAP_WATCH_BIT = 0x80000000u;
// Bit of a code in a reply mask (code 32 uses bit 0).
constexpr ULONG ImapMask(ULONG code) { return 1u << (code & 31); }

// Message flag bits in PR_IMAP_FLAGS.
constexpr ULONG IMAP_FLAG_ANSWERED = 0x01, IMAP_FLAG_FLAGGED = 0x02, IMAP_FLAG_DELETED = 0x04,
                IMAP_FLAG_DRAFT = 0x08, IMAP_FLAG_SEEN = 0x10, IMAP_FLAG_FORWARDED = 0x20;
// LIST attribute bits in PR_IMAP_LIST_FLAGS.
constexpr ULONG IMAP_LIST_NOINFERIORS = 0x1000, IMAP_LIST_NOSELECT = 0x04, IMAP_LIST_MARKED = 0x02;
// SYNC event kinds in PR_IMAP_SYNC_EVENT.
constexpr ULONG IMAP_SYNC_ERASE = 1, IMAP_SYNC_NEW = 2, IMAP_SYNC_UPDATED = 4, IMAP_SYNC_CREATE = 8,
                IMAP_SYNC_DELETE = 16, IMAP_SYNC_RENAME = 32, IMAP_SYNC_KEY = 128;
constexpr size_t kMaxRowProps = 4096;
// "LIST", "CONTINUATION" and so on, for rows shown to people.
const char* ImapCodeName(ULONG code);

struct ImapRow {
    ULONG code;
    ULONG count;
    LPSPropValue props;  // one allocation; strings hang off it
};

// ReadReply's block: a count, then the rows, all in one allocation chain.
struct ImapRows {
    ULONG count;
    ImapRow rows[1];
};

// Receives every untagged row; answering 1 asks for the row to be queued.
using ImapResponseHandler = ULONG (*)(ULONG_PTR context, CImapXP* session, ImapRow* row,
                                      BOOL deferred);
using ImapRowCallback = HRESULT (*)(void* context, CImapXP* session, ImapRow* row);

// Supplies the stream that a whole-message literal is written into.
class IImapStreamSink {
public:
    virtual ~IImapStreamSink() = default;
    virtual HRESULT OpenStream(ULONG size, IStream** stream) = 0;
};

// Parses ACCOUNTRULES' rule list into an object; filled by the rules code.
using ImapRulesParser = HRESULT (*)(const char* text, size_t length, IUnknown** rules);
void SetImapRulesParser(ImapRulesParser parser);

// Provider profile properties a session reads when it connects.
constexpr ULONG PR_TSRX_SERVER = 0x6608001E;
constexpr ULONG PR_TSRX_ACCOUNT = 0x6607001E;
constexpr ULONG PR_TSRX_PASSWORD = 0x67F8001E;
constexpr ULONG PR_TSRX_PORT = 0x66A40003;
constexpr ULONG PR_TSRX_STARTTLS = 0x66A5000B;
constexpr ULONG PR_TSRX_CRAM_MD5 = 0x66A6000B;
constexpr ULONG PR_TSRX_NO_BUSY_WINDOW = 0x66AA000B;
constexpr ULONG PR_TSRX_AUTH_METHOD = 0x66A20003;
constexpr ULONG PR_TSRX_REFRESH = 0x66B3000B;
constexpr ULONG PR_TSRX_PASSWORD_FALLBACK = 0x66B4000B;
constexpr ULONG PR_TSRX_STATE = 0x03980003;
constexpr ULONG PR_TSRX_MAIL_TRAILER = 0x1000001E;
// Seconds the server has to answer (connect, TLS, each read of a reply).
constexpr ULONG PR_TSRX_TIMEOUT = 0x66C30003;
constexpr uint32_t IDS_NO_ENCRYPTION = 10103;

// Session state flags.
constexpr ULONG IMAP_STATE_DIALUP = 0x1, IMAP_STATE_ONLINE = 0x2;
// Connect flags.
constexpr ULONG IMAP_CONNECT_OFFLINE_OK = 0x1, IMAP_CONNECT_EVEN_OFFLINE = 0x2;

class CImapXP {
public:
    static constexpr size_t kLineSize = 65536;

    CImapXP(const host::MemoryRoutines& memory, ImapResponseHandler handler, ULONG_PTR context);
    virtual ~CImapXP();

    // Session life. A store session idles with IDLE and enables the MAPI
    // synchronisation; an auxiliary one logs out when idle.
    void SetStoreSession(bool store) { storeSession_ = store; }
    // Where the state flags are kept (a provider-owned profile section).
    void SetStateSection(IProfSect* section);
    void SetClientId(const uint8_t id[16]);
    HRESULT Connect(IProfSect* section, ULONG flags);
    HRESULT Disconnect();
    // After spooling: an auxiliary or dial-up session disconnects and hangs
    // up, unless the registry says to stay connected.
    HRESULT Hangup();
    ULONG State() const { return state_; }
    // Whom the server authenticated at the last login: the login name, or
    // the Kerberos principal (user@REALM).
    std::string AuthenticatedUser() const;
    HRESULT SetState(ULONG flags);
    // Idle periods; tests shorten them.
    void SetIdlePeriods(uint32_t idleMs, uint32_t renewMs);

    // The command lock, taken through CImapGuard.
    void lock();
    void unlock();
    uint32_t LockDepth() const { return commandMutex_.Depth(); }

    // Deferred work.
    void Queue(const char* mailbox);
    HRESULT FlushQueue();
    void SetForegroundMailbox(const char* name);
    size_t QueuedTasks();
    void SetExpungePending(bool pending) { expungePending_ = pending; }
    bool ExpungePending() const { return expungePending_; }

    // Selection and small queries (under the lock).
    HRESULT SelectMailbox(const char* name, BOOL keep);
    HRESULT UnselectMailbox(BOOL keepSelected);
    HRESULT CheckRights(const char* name, ULONG mask, ULONG expected);
    HRESULT CheckMessage(ULONG uid);
    HRESULT CheckQuota(const char* name, ULONG& freeKb, ULONG neededBytes);

    // Sends a message with XSUBMIT; render writes its MIME text into the
    // stream it is given.
    HRESULT Submit(IMessage* message, IMAPISupport* support,
                   std::function<HRESULT(IMessage*, IStream*)> render);
    // Records the outcome on the recipients still to be handled: delivered,
    // or, with an error text, a non-delivery report.
    HRESULT MarkRecipients(IMessage* message, IMAPISupport* support, const char* errorText);

    // A string argument quoted for a command line.
    static std::string Quote(std::string_view text);
    CImapXP(const CImapXP&) = delete;
    CImapXP& operator=(const CImapXP&) = delete;

    // Commands and replies; the caller holds the command lock.
    HRESULT SendCommand(const char* format, ...) __attribute__((format(printf, 2, 3)));
    HRESULT ParseLine(ULONG& code, ULONG& count, LPSPropValue& props, IImapStreamSink* sink);
    HRESULT ReadReply(ULONG* finalCode, ULONG mask, ImapRows** rows);
    HRESULT ReadReplyEach(ULONG* finalCode, ULONG mask, ImapRowCallback callback, void* context);
    HRESULT ReplyIgnore2();
    HRESULT ReplyIgnore();
    // Records the text of messageId (formatted) or, without an id, the
    // socket's text; returns the mapped code. A failure is logged with the
    // caller's position.
    HRESULT SetError(ResultAt code, ULONG messageId, ...);
    // Records text for owners and the thread, logs the failure with the
    // caller's position and returns hr. Called as TSRX_SESSION_FAIL.
    HRESULT FailAt(const char* file, int line, HRESULT hr, std::string text);
    void GetErrorText(char* buffer, ULONG size) const;
    // A copy: the idle thread may record a text while an owner reads it.
    std::string ErrorText() const;
    // Records the text for owners and as this thread's error text.
    void RecordErrorText(std::string text);
    // Ends the reply of a command after a failure inside it: reads on to
    // the completion where the connection allows, else closes it; either
    // way the next command can be sent. Returns failure.
    HRESULT EndFailedReply(HRESULT failure);

    CTCPSSLSocket& Socket() { return socket_; }
    const host::MemoryRoutines& Memory() const { return memory_; }
    void SetNoopPending() { noopPending_ = 1; }
    const std::string& SelectedMailbox() const { return selected_; }
    bool HasSelectedMailbox() const { return hasSelected_; }
    void SetSelectedMailbox(const std::string& name);
    void ForgetSelectedMailbox();
    // Whole messages without a sink come as stream objects instead of text.
    void SetStreamValues(bool on) { streamValues_ = on; }
    ULONG TagCounter() const { return tag_; }
    void ClearCommandInProgress() { commandInProgress_ = 0; }
    bool CommandInProgress() const { return commandInProgress_ != 0; }
    // Threads the session runs now (idle, idling, worker).
    size_t RunningThreads();
    // Whether the calling thread is one of this session's own threads,
    // which cannot end the session they run in.
    bool OnOwnThread() const;
    // Frees a row's array after releasing the streams it holds.
    void FreeRow(LPSPropValue props, ULONG count);
    // Releases (and clears) the object values a row holds.
    static void ReleaseObjects(const ImapRow& row);

    // The server's UTF-8 as the client's narrow code page, and back.
    static std::string FromUtf8(std::string_view text);
    static std::string ToUtf8(std::string_view text);
    // A display name that can be a mailbox level.
    static bool IsValidMailboxName(std::string_view name);

protected:
    // A row the handler asked to keep goes onto the task queue.
    virtual void QueueRow(const ImapRow& row);

    CTCPSSLSocket socket_;
    ImapResponseHandler handler_;
    ULONG_PTR context_;

private:
    friend class CImapLineParser;
    HRESULT Login(const std::string& user, std::string password, bool cramMd5, IProfSect* section);
    HRESULT LoginGssapi(const std::string& host);
    HRESULT AfterLogin(IProfSect* section);
    // Serialises Connect and Disconnect; false for a thread of this session
    // that another thread is stopping.
    bool LockConnect();
    void StartThreads(bool refresh);
    void StopThreads();
    void IdleThread();
    void IdlingThread();
    void WorkerThread();
    void EndIdle();
    // Takes the command lock, ending IDLE as often as it starts again;
    // stoppable: gives up (false) once the stop event is set.
    bool Acquire(bool stoppable);
    class CLockWithoutTasks;
    // The IDLE's answer, until its completion; sends DONE when asked.
    HRESULT ReadIdle();
    void CallHandler(ImapRow* row, BOOL deferred);
    // A compact copy of a row: a new chain, or part of parent's chain. The
    // copy holds its own reference to any object value.
    HRESULT CopyRow(const ImapRow& row, void* parent, ImapRow& copy);

    bool storeSession_ = false;
    std::atomic<ULONG> state_{IMAP_STATE_ONLINE};
    IProfSect* stateSection_ = nullptr;
    bool hasClientId_ = false;
    uint8_t clientId_[16] = {};
    bool noBusyWindow_ = false;
    uint32_t idlePeriodMs_ = 0, renewPeriodMs_ = 60000;

    platform::CRecursiveMutex commandMutex_;
    std::atomic<uint32_t> pinnedDepth_{0};
    platform::CMutex idleMutex_;
    bool idleActive_ = false;
    bool doneSent_ = true;
    bool doneWanted_ = false;
    // Wakes the idle thread, which alone uses the connection during IDLE,
    // to send DONE.
    platform::CWakeup wake_;
    // Threads waiting for the command lock: the idle thread starts no IDLE.
    std::atomic<int> wanting_{0};
    // One Connect or Disconnect at a time.
    std::recursive_mutex connectLock_;
    // Threads that ended themselves through Connect, joined later.
    std::vector<std::thread> retired_;
    platform::CEvent stop_{true, false};
    platform::CEvent commandFinished_{false, false};
    platform::CEvent idleStarted_{false, false};
    platform::CEvent queueEvent_{false, false};
    std::thread idleThread_, idlingThread_, workerThread_;
    std::atomic<bool> busyShown_{false};
    std::atomic<bool> expungePending_{false};

    std::mutex queueLock_;
    std::deque<ImapRow> queue_;
    std::string foreground_;
    HRESULT ReadReplyLoop(ULONG* finalCode, ULONG mask, ImapRowCallback callback, void* context,
                          ImapRows** rows);

    host::MemoryRoutines memory_;
    char line_[kLineSize];
    ULONG tag_ = 0;
    std::atomic<ULONG> commandInProgress_{0};
    ULONG noopPending_ = 0;
    std::string selected_;
    bool hasSelected_ = false;
    mutable std::mutex errorLock_;
    std::string errorText_;
    std::string authenticatedUser_;  // under errorLock_
    void SetAuthenticatedUser(const std::string& user);
    bool streamValues_ = false;
};

// Holds a session's command lock for a scope.
class CImapGuard {
public:
    explicit CImapGuard(CImapXP& session) : session_(session) { session_.lock(); }
    ~CImapGuard() { session_.unlock(); }
    CImapGuard(const CImapGuard&) = delete;
    CImapGuard& operator=(const CImapGuard&) = delete;

private:
    CImapXP& session_;
};

}  // namespace tsrx

// The session's own failure form: the session keeps its own error text for
// its owners, so its failures go through this rather than TSRX_FAIL; it logs
// like it.
#define TSRX_SESSION_FAIL(hr, text) FailAt(__FILE__, __LINE__, (hr), (text))
