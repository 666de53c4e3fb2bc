// The command side of the engine and the reply readers.
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/Text.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/session/ImapXP.h"

namespace tsrx {

namespace {

// Process-wide parser shared by every session: it stays null until SetImapRulesParser stores one,
// and CurrentImapRulesParser hands back whatever was stored last.
ImapRulesParser g_rulesParser = nullptr;

// Compares case-insensitively only as far as the prefix reaches, so ("SELECT INBOX", "select") is
// true. A text shorter than the prefix fails at its terminating '\0', so ("sel", "select") is
// false. An empty prefix always matches.
bool StartsWithNoCase(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix)
        if (std::tolower(static_cast<unsigned char>(*text)) !=
            std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

}  // namespace

void SetImapRulesParser(ImapRulesParser parser) { g_rulesParser = parser; }
ImapRulesParser CurrentImapRulesParser() { return g_rulesParser; }

CImapXP::CImapXP(const host::MemoryRoutines& memory, ImapResponseHandler handler, ULONG_PTR context)
    : handler_(handler), context_(context), memory_(memory)
{
    // The line buffer starts as an empty string, not as uninitialised bytes.
    line_[0] = '\0';
}

void CImapXP::SetSelectedMailbox(const std::string& name)
{
    selected_ = name;
    // The flag is kept apart from the name, so an empty name can still count as selected.
    hasSelected_ = true;
}

void CImapXP::ForgetSelectedMailbox()
{
    selected_.clear();
    hasSelected_ = false;
}

HRESULT CImapXP::SendCommand(const char* format, ...)
{
    // Each of these commands leaves the server without the old selection, so the record is cleared
    // before anything else. This happens even when the send then fails or the session is busy.
    if (StartsWithNoCase(format, "close") || StartsWithNoCase(format, "select") ||
        StartsWithNoCase(format, "examine"))
        ForgetSelectedMailbox();
    // The exchange marks the command in progress atomically. A second send before the reply is
    // read fails with MAPI_E_BUSY and leaves line_ untouched.
    if (commandInProgress_.exchange(1) != 0) {
        return TSRX_SESSION_FAIL(MAPI_E_BUSY, "A command is still in progress");
    }
    // The tag is eight hex digits and a space, nine characters in all; for example, 0x2A gives
    // "0000002A ". ReplyIgnore matches exactly these nine characters.
    ++tag_;
    int used = 0;
    // A pending NOOP goes out as its own line, with the tag "NOOPNOOP", ahead of the command and
    // in the same send.
    if (noopPending_) {
        used = std::snprintf(line_, kLineSize, "NOOPNOOP NOOP\r\n");
        noopPending_ = 0;
    }
    used += std::snprintf(line_ + used, kLineSize - static_cast<size_t>(used), "%08X ", tag_);
    size_t commandStart = static_cast<size_t>(used);
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The cap keeps two bytes free for the CR LF that is appended below.
    int length =
        std::vsnprintf(line_ + used, kLineSize - 2 - static_cast<size_t>(used), format, args);
#pragma GCC diagnostic pop
    va_end(args);
    // Rejects truncated or failed formatting. For example, with 9 bytes used and 65530 formatted,
    // 65539 exceeds 65533. Clearing the in-progress flag lets the next command be sent.
    if (length < 0 || static_cast<size_t>(used + length) > kLineSize - 3) {
        commandInProgress_ = 0;
        return SetError(E_OUTOFMEMORY, 10000);
    }
    used += length;
    line_[used++] = '\r';
    line_[used++] = '\n';
    // The logged text has no tag and no CR LF. For LOGIN, everything from the first '{' onwards is
    // shown as "{...}".
    if (LogEnabled(LOG_PROTOCOL)) {
        // Never the password of a login.
        std::string shown(line_ + commandStart, static_cast<size_t>(used) - commandStart - 2);
        if (StartsWithNoCase(line_ + commandStart, "login"))
            shown = shown.substr(0, shown.find('{')) + "{...}";
        Log("<<<<<< %08X %s", tag_, shown.c_str());
    }
    // Every command goes out whole: a partial send would leave the server
    // waiting for the rest of a line nobody sends.
    HRESULT hr = socket_.SendAll(line_, used);
    // With message id 0, SetError records the socket's own text and maps the failure to a network
    // error.
    if (TSRX_FAILED(hr)) {
        commandInProgress_ = 0;
        return SetError(hr, 0);
    }
    return S_OK;
}

// A message id formats its loaded text with the extra arguments into 1024 bytes and records it,
// even for a success code, which is then returned unchanged. Failures are mapped as follows:
// network and extended errors pass through; any other code becomes MAPI_E_EXTENDED_ERROR when a
// text was given, else MAPI_E_NETWORK_ERROR. For example, SetError(E_OUTOFMEMORY, 10000) returns
// MAPI_E_EXTENDED_ERROR.
HRESULT CImapXP::SetError(ResultAt result, ULONG messageId, ...)
{
    const HRESULT code = result.code;
    if (messageId) {
        va_list args;
        va_start(args, messageId);
        char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::vsnprintf(text, sizeof text, LoadText(messageId).c_str(), args);
#pragma GCC diagnostic pop
        va_end(args);
        RecordErrorText(text);
    }
    if (SUCCEEDED(code)) return code;
    if (!messageId) RecordErrorText(socket_.LastErrorText());
    HRESULT mapped = code == MAPI_E_NETWORK_ERROR || code == MAPI_E_EXTENDED_ERROR ? code
                     : messageId ? MAPI_E_EXTENDED_ERROR
                                 : MAPI_E_NETWORK_ERROR;
    CheckFailed(mapped, result.file, result.line, nullptr);
    return mapped;
}

// Unlike SetError, it returns hr unmapped.
HRESULT CImapXP::FailAt(const char* file, int line, HRESULT hr, std::string text)
{
    RecordErrorText(std::move(text));
    CheckFailed(hr, file, line, nullptr);
    return hr;
}

// A null buffer or a zero size does nothing. Otherwise the text is cut to size-1 characters: a
// size of 8 with a 20-character text gives 7 characters and the terminator.
void CImapXP::GetErrorText(char* buffer, ULONG size) const
{
    if (!buffer || size == 0) return;
    std::lock_guard<std::mutex> hold(errorLock_);
    size_t length = std::min<size_t>(errorText_.size(), size - 1);
    std::memcpy(buffer, errorText_.data(), length);
    buffer[length] = '\0';
}

std::string CImapXP::ErrorText() const
{
    std::lock_guard<std::mutex> hold(errorLock_);
    return errorText_;
}

// The thread's copy is set before the text is moved into the member under the lock.
void CImapXP::RecordErrorText(std::string text)
{
    tsrx::SetErrorText(text);
    std::lock_guard<std::mutex> hold(errorLock_);
    errorText_ = std::move(text);
}

HRESULT CImapXP::EndFailedReply(HRESULT failure)
{
    // Without a command in progress there is no reply left to drain.
    if (!commandInProgress_) return failure;
    // The rest of the answer is read and dropped (untagged rows still reach
    // the handler), so that the next command starts on a clean line.
    std::string text = ErrorText();
    // A server that keeps talking is not read for ever: after one time limit
    // the connection goes instead.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(socket_.Timeout());
    // Parse failures do not end the loop. Only the end of the command, a closed socket, the
    // deadline or a continuation does.
    while (commandInProgress_ && socket_.IsOpen() && std::chrono::steady_clock::now() < deadline) {
        ULONG code = 0, count = 0;
        LPSPropValue props = nullptr;
        HRESULT hr = ParseLine(code, count, props, nullptr);
        FreeRow(props, count);
        // A continuation waits for data that nobody will send.
        if (SUCCEEDED(hr) && (code & ~IMAP_WATCH_BIT) == IMAP_CONTINUATION) break;
    }
    // Still in progress means the end of the reply is unknown. Closing the connection is the only
    // way left to start the next command on a fresh line.
    if (commandInProgress_) {
        TSRX_LOG(LOG_PROTOCOL,
                 "closing the connection: a failed reply could not be read to its end");
        socket_.Close();
        commandInProgress_ = 0;
    }
    RecordErrorText(text);
    return failure;
}

// The size is measured first, and at least one byte is allocated so that an empty row still gets a
// block. A copy linked to the parent is freed with the parent's chain, which is why only a copy
// with its own chain is freed on failure.
HRESULT CImapXP::CopyRow(const ImapRow& row, void* parent, ImapRow& copy)
{
    ULONG size = 0;
    void* block = nullptr;
    if (ScCountProps(static_cast<int>(row.count), row.props, &size) != S_OK)
        return TSRX_FAIL(E_OUTOFMEMORY, "A reply row cannot be measured");
    SCODE sc = parent ? memory_.allocateMore(std::max<ULONG>(size, 1), parent, &block)
                      : memory_.allocate(std::max<ULONG>(size, 1), &block);
    if (sc != S_OK) return TSRX_FAIL(E_OUTOFMEMORY, "No memory for a reply row");
    if (ScCopyProps(static_cast<int>(row.count), row.props, block, nullptr) != S_OK) {
        if (!parent) memory_.free(block);
        return TSRX_FAIL(E_OUTOFMEMORY, "A reply row cannot be copied");
    }
    copy = {row.code, row.count, static_cast<LPSPropValue>(block)};
    // Objects are stored in the lpszA slot. The copy takes its own reference, so freeing the
    // source row cannot release them under it.
    for (ULONG i = 0; i < copy.count; ++i)
        if (PROP_TYPE(copy.props[i].ulPropTag) == PT_OBJECT && copy.props[i].Value.lpszA)
            reinterpret_cast<IUnknown*>(copy.props[i].Value.lpszA)->AddRef();
    return S_OK;
}

// Each pointer is cleared after its release, so a later FreeRow of the same row does not release
// the object twice.
void CImapXP::ReleaseObjects(const ImapRow& row)
{
    for (ULONG i = 0; i < row.count; ++i)
        if (PROP_TYPE(row.props[i].ulPropTag) == PT_OBJECT && row.props[i].Value.lpszA) {
            reinterpret_cast<IUnknown*>(row.props[i].Value.lpszA)->Release();
            row.props[i].Value.lpszA = nullptr;
        }
}

void CImapXP::FreeRow(LPSPropValue props, ULONG count)
{
    // A null array is ignored, so rows that never parsed can be passed in.
    if (!props) return;
    ReleaseObjects({0, count, props});
    memory_.free(props);
}

HRESULT CImapXP::ReadReply(ULONG* finalCode, ULONG mask, ImapRows** rows)
{
    return ReadReplyLoop(finalCode, mask, nullptr, nullptr, rows);
}

HRESULT CImapXP::ReadReplyEach(ULONG* finalCode, ULONG mask, ImapRowCallback callback,
                               void* context)
{
    return ReadReplyLoop(finalCode, mask, callback, context, nullptr);
}

// With no mask and no final code, any completion other than OK fails, and every row is dropped.
HRESULT CImapXP::ReplyIgnore2() { return ReadReplyLoop(nullptr, 0, nullptr, nullptr, nullptr); }

HRESULT CImapXP::ReadReplyLoop(ULONG* finalCode, ULONG mask, ImapRowCallback callback,
                               void* context, ImapRows** rows)
{
    if (rows) *rows = nullptr;
    std::vector<ImapRow> kept;
    auto freeKept = [&] {
        for (ImapRow& row : kept)
            FreeRow(row.props, row.count);
        kept.clear();
    };
    ULONG last = IMAP_UNKNOWN;
    HRESULT hr = S_OK;
    for (;;) {
        ULONG code = 0, count = 0;
        LPSPropValue props = nullptr;
        hr = ParseLine(code, count, props, nullptr);
        if (TSRX_FAILED(hr)) {
            freeKept();
            return EndFailedReply(hr);
        }
        // The mask test uses code & 31. For example, IMAP_LIST is tested by bit 0x20, and
        // IMAP_IDLING shares bit 0 with IMAP_UNKNOWN.
        last = code & ~IMAP_WATCH_BIT;
        bool wanted = (mask & ImapMask(last)) != 0;
        // The row is freed straight after the callback returns, together with its object
        // references. A callback must copy or AddRef whatever it keeps.
        if (wanted && callback) {
            ImapRow row{code, count, props};
            HRESULT cb = callback(context, this, &row);
            FreeRow(props, count);
            if (TSRX_FAILED(cb)) {
                freeKept();
                return EndFailedReply(cb);
            }
        } else if (wanted && rows) {
            // Rows are parsed into 4,096-entry arrays; a long answer keeps
            // only what each row holds.
            ImapRow compact{};
            HRESULT copied = CopyRow({code, count, props}, nullptr, compact);
            FreeRow(props, count);
            if (TSRX_FAILED(copied)) {
                freeKept();
                return EndFailedReply(SetError(E_OUTOFMEMORY, 10000));
            }
            kept.push_back(compact);
        } else {
            FreeRow(props, count);
        }
        // Only an S_OK from ParseLine, or a continuation, ends the loop. Any other success value
        // means another line follows.
        if (hr == 0 || last == IMAP_CONTINUATION) break;
    }
    // Allocates room for at least one row, so an empty answer is still a valid block with count 0.
    // Each kept row is copied into the block's chain, so one free releases all of it.
    if (rows) {
        // One chain: the block of rows, then each row's copy.
        size_t bytes =
            offsetof(ImapRows, rows) + std::max<size_t>(1, kept.size()) * sizeof(ImapRow);
        ImapRows* block = nullptr;
        if (memory_.allocate(static_cast<ULONG>(bytes), reinterpret_cast<void**>(&block)) != S_OK) {
            freeKept();
            return EndFailedReply(SetError(E_OUTOFMEMORY, 10000));
        }
        std::memset(block, 0, bytes);
        block->count = static_cast<ULONG>(kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            if (TSRX_FAILED(CopyRow(kept[i], block, block->rows[i]))) {
                // Only the rows copied so far hold references, and those are released before the
                // block goes.
                for (size_t k = 0; k < i; ++k)
                    ReleaseObjects(block->rows[k]);
                memory_.free(block);
                freeKept();
                return EndFailedReply(SetError(E_OUTOFMEMORY, 10000));
            }
        }
        freeKept();
        *rows = block;
    }
    // The value 1 tells a continuation apart from a completion; any rows read so far are already
    // delivered.
    if (last == IMAP_CONTINUATION) return 1;
    // With a final code, the caller judges NO or BAD itself, and the reply counts as read.
    if (finalCode) {
        *finalCode = last;
        return S_OK;
    }
    // A completion whose bit is in the mask is accepted. For example, a mask with
    // ImapMask(IMAP_NO) turns NO into S_OK.
    if (last != IMAP_OK && !(mask & ImapMask(last))) {
        // The error text already holds the server's words.
        return TSRX_SESSION_FAIL(MAPI_E_EXTENDED_ERROR, ErrorText());
    }
    return S_OK;
}

HRESULT CImapXP::ReplyIgnore()
{
    // Lines, not raw chunks: the completion may be split between two reads,
    // and a message in the answer may hold the words "OK complete" itself.
    char tag[16];
    // Formats the same nine-character tag that SendCommand used for the current tag_.
    std::snprintf(tag, sizeof tag, "%08X ", tag_);
    for (;;) {
        HRESULT hr = socket_.ReadLine(line_, kLineSize);
        if (TSRX_FAILED(hr)) {
            // Where the answer ends is unknown now.
            socket_.Close();
            commandInProgress_ = 0;
            return SetError(hr, 0);
        }
        size_t length = std::strlen(line_);
        if (std::strncmp(line_, tag, 9) == 0) {
            commandInProgress_ = 0;
            bool ok = std::strncmp(line_ + 9, "OK", 2) == 0;
            if (ok) return S_OK;
            // The tag and "NO " take twelve characters, so the server's words start at offset 12.
            // The min guards against shorter lines.
            return TSRX_SESSION_FAIL(MAPI_E_EXTENDED_ERROR,
                                     FromUtf8(line_ + std::min<size_t>(length, 12)));
        }
        // Skip the bytes of a literal that ends the line.
        if (length > 2 && line_[length - 1] == '}') {
            const char* open = std::strrchr(line_, '{');
            unsigned long remaining = open ? std::strtoul(open + 1, nullptr, 10) : 0;
            while (remaining > 0) {
                ULONG got = 0;
                hr = socket_.Read(
                    line_, static_cast<ULONG>(std::min<unsigned long>(remaining, kLineSize)), got);
                if (TSRX_FAILED(hr)) {
                    socket_.Close();
                    commandInProgress_ = 0;
                    return SetError(hr, 0);
                }
                remaining -= got;
            }
        }
    }
}

std::string CImapXP::FromUtf8(std::string_view text)
{
    // A malformed sequence becomes '?' rather than cutting the text short.
    return host::WideToAnsi(host::Utf8ToUtf16(text));
}

std::string CImapXP::ToUtf8(std::string_view text)
{
    // Both directions pass through UTF-16: the narrow code page is widened first, then encoded as
    // UTF-8.
    return host::Utf16ToUtf8(host::AnsiToWide(text));
}

bool CImapXP::IsValidMailboxName(std::string_view name)
{
    // Rejects a leading '~', space or dot, and a trailing space. For example, "~Drafts", " Inbox",
    // ".hidden" and "Inbox " all fail.
    if (name.empty() || name.front() == '~' || name.front() == ' ' || name.front() == '.')
        return false;
    if (name.back() == ' ' || name == "." || name == "..") return false;
    // Control characters below 0x20, '/', '\\', '"' and '#' anywhere in the name make it invalid;
    // "a/b" fails, for example.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\' || c == '"' || c == '#')
            return false;
    return true;
}

}  // namespace tsrx
