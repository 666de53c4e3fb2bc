#pragma once
// One client session of the reference server: reads commands, checks the
// state and the rights they need, and answers in the dialect's forms.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "refserver/lib/ArgReader.h"
#include "refserver/lib/Connection.h"
#include "refserver/lib/ServerStore.h"

namespace tsrx::refserver {

struct ServerConfig {
    size_t maxLiteral = 64u << 20;
    size_t maxLine = 65536;
    uint32_t idleTimeoutMs = 30 * 60 * 1000;
    uint32_t handshakeTimeoutMs = 10000;
    // Messages per SYNC reply before "[MORE]".
    size_t syncBatch = 500;
    // Addresses at this domain belong to the server's accounts.
    std::string localDomain = "tsrx.test";
    // Keys for the GSSAPI mechanism (service "imap"); empty: not offered.
    std::string keytab;
    const platform::CTlsServerContext* tls = nullptr;
    // Called with every line received ("C: ") and sent ("S: "), when set.
    std::function<void(const std::string&)> trace;
};

class CSession {
public:
    CSession(CServerStore& store, std::unique_ptr<CConnection> connection,
             const ServerConfig& config);
    // TLS from the first byte, within the handshake time limit; false (and
    // the session finished) when it fails.
    bool StartImplicitTls();
    // Serves the connection until LOGOUT, an error or Stop.
    void Run();
    // Another session changed this mailbox; pushed while this one idles.
    void MailboxChanged(int64_t mailboxId);
    void Stop();
    bool Finished() const { return finished_.load(); }

private:
    enum class State { NotAuthenticated, Authenticated, Selected, Logout };
    using Handler = void (CSession::*)(const std::string& tag, CArgReader& args);
    struct Command {
        const char* name;
        State minimum;
        Handler handler;
    };
    // A mailbox named by the client, resolved to its owner.
    struct Resolved {
        Account owner;
        std::string path;  // within the owner's account
        std::optional<Mailbox> mailbox;
    };

    // Protocol output.
    void Send(const std::string& text);
    void Untagged(const std::string& text) { Send("* " + text + "\r\n"); }
    void Ok(const std::string& tag, const std::string& text = "completed");
    void No(const std::string& tag, const std::string& text);
    void Bad(const std::string& tag, const std::string& text);
    bool ArgsDone(const std::string& tag, CArgReader& args);

    void Dispatch(const std::string& tag, const std::string& name, CArgReader& args);
    static const Command* FindCommand(const std::string& name);

    // Mailbox names: "~account/path" names another account's mailbox.
    bool Resolve(const std::string& name, Resolved& resolved);
    std::string ClientName(const Mailbox& mailbox);
    bool HasRights(const Resolved& resolved, const std::string& needed);
    // The existing mailbox a command names. Answers NO itself when there is
    // none or the user may not see it (the visible rights), and when the
    // user lacks the rights the command needs.
    bool ExistingMailbox(const std::string& tag, const std::string& name,
                         const std::string& visible, const std::string& needed, Resolved& resolved);
    // Reports changes of the selected mailbox; EXPUNGE lines only when allowed.
    void ReportChanges(bool allowExpunge);
    // Reports watched mailboxes among the changed ones, the selected one too.
    void ReportWatched(const std::set<int64_t>& changed);
    // Takes the set of mailboxes changed since the last call.
    std::set<int64_t> TakeChanged();

    // Any state.
    void Capability(const std::string& tag, CArgReader& args);
    void Noop(const std::string& tag, CArgReader& args);
    void Logout(const std::string& tag, CArgReader& args);
    void Namespace(const std::string& tag, CArgReader& args);
    // Not authenticated.
    void StartTls(const std::string& tag, CArgReader& args);
    void Login(const std::string& tag, CArgReader& args);
    void Authenticate(const std::string& tag, CArgReader& args);
    bool LoggedIn(const std::string& name);
    // Authenticated: mailboxes.
    void Select(const std::string& tag, CArgReader& args);
    void Examine(const std::string& tag, CArgReader& args);
    void SelectMailbox(const std::string& tag, CArgReader& args, bool readOnly);
    void Create(const std::string& tag, CArgReader& args);
    void Delete(const std::string& tag, CArgReader& args);
    void Rename(const std::string& tag, CArgReader& args);
    void Subscribe(const std::string& tag, CArgReader& args);
    void Unsubscribe(const std::string& tag, CArgReader& args);
    void List(const std::string& tag, CArgReader& args);
    void Lsub(const std::string& tag, CArgReader& args);
    void ListMailboxes(const std::string& tag, CArgReader& args, bool subscribedOnly);
    void Status(const std::string& tag, CArgReader& args);
    void Append(const std::string& tag, CArgReader& args);
    void Idle(const std::string& tag, CArgReader& args);
    void SetClass(const std::string& tag, CArgReader& args);
    void UpdateMailboxInfo(const std::string& tag, CArgReader& args);
    // Selected: messages.
    void Close(const std::string& tag, CArgReader& args);
    void Unselect(const std::string& tag, CArgReader& args);
    void Expunge(const std::string& tag, CArgReader& args);
    void Erase(const std::string& tag, CArgReader& args);
    void Fetch(const std::string& tag, CArgReader& args);
    void Store(const std::string& tag, CArgReader& args);
    void Copy(const std::string& tag, CArgReader& args);
    void Uid(const std::string& tag, CArgReader& args);
    void FetchMessages(const std::string& tag, CArgReader& args, bool byUid);
    void StoreMessages(const std::string& tag, CArgReader& args, bool byUid);
    void CopyMessages(const std::string& tag, CArgReader& args, bool byUid, bool move);
    void Move(const std::string& tag, CArgReader& args);
    void EraseMessages(const std::string& tag, CArgReader& args, bool byUid, bool onlyDeleted);
    // Extensions.
    void Enable(const std::string& tag, CArgReader& args);
    void GetMailTrailer(const std::string& tag, CArgReader& args);
    void MyRights(const std::string& tag, CArgReader& args);
    void GetQuotaRoot(const std::string& tag, CArgReader& args);
    void Sync(const std::string& tag, CArgReader& args);
    void TreeSync(const std::string& tag, CArgReader& args);
    void Watch(const std::string& tag, CArgReader& args);
    void XSubmit(const std::string& tag, CArgReader& args);
    void ReadClientSettings(const std::string& tag, CArgReader& args);
    void GetAcl(const std::string& tag, CArgReader& args);
    void SetAclCommand(const std::string& tag, CArgReader& args);
    void DeleteAcl(const std::string& tag, CArgReader& args);
    void ReplaceAcl(const std::string& tag, CArgReader& args);
    void Time(const std::string& tag, CArgReader& args);
    void GetWebFile(const std::string& tag, CArgReader& args);
    void PutWebFile(const std::string& tag, CArgReader& args);
    void DeleteWebFile(const std::string& tag, CArgReader& args);
    void SearchDirectory(const std::string& tag, CArgReader& args);
    void GetAccountRules(const std::string& tag, CArgReader& args);
    void SetAccountRules(const std::string& tag, CArgReader& args);
    void RemoveSubset(const std::string& tag, CArgReader& args);
    void MakeCall(const std::string& tag, CArgReader& args);
    // UID COPY ... ENCRYPTED: copies enveloped to the certificate.
    void CopyEncrypted(const std::string& tag, const std::string& certificateText,
                       const std::vector<size_t>& indexes, const Mailbox& target);
    // An account named by its name or its address at the local domain.
    std::optional<Account> AccountByNameOrAddress(const std::string& text);
    void SyncMailbox(const std::string& tag, const std::string& key);
    std::string TreeAttributes(const Mailbox& mailbox);
    // An access-list identifier in its stored spelling: an account's own
    // name, or "anyone".
    std::string AclIdentifier(const std::string& who);
    // The address-book form of an account: name@localDomain.
    std::string AddressOf(const Account& account) const;

    // Message selection by sequence numbers or UIDs of the selected mailbox.
    bool ParseSet(const std::string& text, bool byUid, std::vector<size_t>& indexes);
    // The set, for a command that changes messages; false once the command
    // is answered (a bad set, a read-only mailbox).
    bool ChangeableSet(const std::string& tag, const std::string& set, bool byUid,
                       std::vector<size_t>& indexes);

    CServerStore& store_;
    std::unique_ptr<CConnection> connection_;
    ServerConfig config_;
    State state_ = State::NotAuthenticated;
    std::optional<Account> account_;
    std::optional<Mailbox> selected_;
    bool readOnly_ = false;
    // What the client has been told about the selected mailbox: its UIDs in
    // order (so, sorted), their change numbers, and up to which change
    // number changes and erasures have been looked at.
    std::vector<uint32_t> knownUids_;
    std::unordered_map<uint32_t, int64_t> knownModseq_;
    int64_t seenModseq_ = 0, expungedModseq_ = 0;
    // SELECT reports counts only; the UIDs it stands for (those below
    // knownBelow_ at seenModseq_) are read when a command needs them.
    bool knownLoaded_ = false;
    uint32_t knownBelow_ = 0;
    size_t knownCount_ = 0;
    // The sequence number (from 1) of a known UID, 0 when unknown.
    size_t SequenceOf(uint32_t uid) const;
    // The selected mailbox's messages at these indexes that still exist.
    std::vector<MessageInfo> KnownMessages(const std::vector<size_t>& indexes);
    // Starts the client's view of the selected mailbox over from the store
    // and returns what SELECT tells about it.
    MailboxSnapshot StartKnown();
    // Reads the UIDs that StartKnown's report stands for, once.
    void EnsureKnown();
    // Watched mailboxes, with the name the client gave in WATCH ON: reports
    // name them that way.
    std::map<int64_t, std::string> watched_;
    std::set<std::string> enabled_;
    std::string clientId_;

    std::mutex changedLock_;
    std::set<int64_t> changed_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace tsrx::refserver
