/*
 * Parses one IMAP command's arguments by moving pos_ through line_, the current line. Every
 * failing reader stores a reason in error_ for a BAD reply. A literal's bytes come straight from
 * the connection, and the line that follows them replaces line_ with pos_ reset to 0, so parsing
 * continues across lines. broken_ separates lost or unfollowable streams from plain syntax errors,
 * which leave the connection usable.
 */
#include "refserver/lib/ArgReader.h"

#include <cstdlib>

#include "refserver/lib/Connection.h"
#include "refserver/lib/Wire.h"

namespace tsrx::refserver {

bool IsAtomChar(char c)
{
    auto u = static_cast<unsigned char>(c);
    // Control bytes, the space and DEL end an atom, as do the specials below.
    if (u <= 0x20 || u == 0x7F) return false;
    switch (c) {
    case '(':
    case ')':
    case '{':
    case '"':
    case '\\':
    case ']': return false;
    default: return true;
    }
}

CArgReader::CArgReader(CConnection& connection, std::string line, size_t maxLiteral, size_t maxLine,
                       uint32_t timeoutMs)
    : connection_(connection), line_(std::move(line)), maxLiteral_(maxLiteral), maxLine_(maxLine),
      timeoutMs_(timeoutMs)
{
}

bool CArgReader::AtEnd() { return pos_ >= line_.size(); }

bool CArgReader::Space()
{
    if (pos_ < line_.size() && line_[pos_] == ' ') {
        ++pos_;
        return true;
    }
    error_ = "expected a space";
    return false;
}

bool CArgReader::Peek(char c) { return pos_ < line_.size() && line_[pos_] == c; }

bool CArgReader::Take(char c)
{
    if (!Peek(c)) {
        error_ = std::string("expected '") + c + "'";
        return false;
    }
    ++pos_;
    return true;
}

bool CArgReader::RawThrough(char close, std::string& text)
{
    // With "[A B] X" at pos_ and close ']', text is "[A B]": the close character is included and
    // pos_ stops just after it.
    size_t end = line_.find(close, pos_);
    if (end == std::string::npos) {
        error_ = std::string("missing '") + close + "'";
        return false;
    }
    text = line_.substr(pos_, end + 1 - pos_);
    pos_ = end + 1;
    return true;
}

std::string CArgReader::Rest()
{
    // std::min keeps substr from throwing if pos_ ever lies past the end.
    std::string rest = line_.substr(std::min(pos_, line_.size()));
    pos_ = line_.size();
    return rest;
}

bool CArgReader::Atom(std::string& atom)
{
    size_t start = pos_;
    // Brackets are part of fetch items such as BODY.PEEK[HEADER.FIELDS (A B)].
    while (pos_ < line_.size() &&
           (IsAtomChar(line_[pos_]) || line_[pos_] == ']' || line_[pos_] == '\\'))
        ++pos_;
    if (pos_ == start) {
        error_ = "expected an atom";
        return false;
    }
    atom = line_.substr(start, pos_ - start);
    return true;
}

bool CArgReader::PendingLiteral(size_t& size, bool& nonSync)
{
    // The count must be the last thing on the line. "{12+}" at the end gives count "12+", which is
    // nonSync with size 12; "{5} X" is rejected because the brace is not last.
    size_t close = line_.find('}', pos_);
    if (!Peek('{') || close == std::string::npos || close + 1 != line_.size()) {
        error_ = "a literal's count must end the line";
        return false;
    }
    std::string count = line_.substr(pos_ + 1, close - pos_ - 1);
    nonSync = !count.empty() && count.back() == '+';
    if (nonSync) count.pop_back();
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(count.c_str(), &end, 10);
    // A leftover character such as "1a" is rejected. More than 12 digits is also refused, so
    // "1000000000000" fails before any size comparison.
    if (count.empty() || *end || count.size() > 12) {
        error_ = "bad literal count";
        return false;
    }
    // A synchronising client waits for the continuation and sends nothing, so refusing it leaves
    // the stream in step.
    if (parsed > maxLiteral_) {
        error_ = "literal too large";
        // The client sends a non-synchronising literal regardless: the
        // stream cannot be followed any more.
        if (nonSync) broken_ = true;
        return false;
    }
    size = static_cast<size_t>(parsed);
    return true;
}

bool CArgReader::ReadLiteral(size_t size, std::string& value)
{
    if (connection_.ReadExact(size, value, timeoutMs_) != S_OK) {
        error_ = "connection lost inside a literal";
        broken_ = true;
        return false;
    }
    // The rest of the command after the literal arrives as a new line and replaces line_.
    if (connection_.ReadLine(line_, maxLine_, timeoutMs_) != S_OK) {
        error_ = "connection lost after a literal";
        broken_ = true;
        return false;
    }
    pos_ = 0;
    return true;
}

bool CArgReader::Literal(std::string& value)
{
    size_t size = 0;
    bool nonSync = false;
    if (!PendingLiteral(size, nonSync)) return false;
    // Only a synchronising literal ({n}) needs the continuation before the client sends its bytes.
    if (!nonSync && FAILED(connection_.Write("+ Ready for literal data\r\n"))) {
        broken_ = true;
        return false;
    }
    return ReadLiteral(size, value);
}

bool CArgReader::AString(std::string& value, bool* isNil)
{
    if (isNil) *isNil = false;
    if (pos_ >= line_.size()) {
        error_ = "missing argument";
        return false;
    }
    char c = line_[pos_];
    if (c == '{') return Literal(value);
    if (c == '"') return ReadQuoted(line_, pos_, value, error_);
    if (!Atom(value)) return false;
    // NIL is recognised only when the caller passes isNil; otherwise "NIL" is an ordinary atom
    // value.
    if (isNil && (value == "NIL" || value == "nil" || value == "Nil")) {
        *isNil = true;
        value.clear();
    }
    return true;
}

bool CArgReader::ListString(std::string& value)
{
    if (Peek('"') || Peek('{')) return AString(value);
    size_t start = pos_;
    // Commas are excluded, so "a,b" yields "a" and leaves pos_ at the comma.
    while (pos_ < line_.size() && IsAtomChar(line_[pos_]) && line_[pos_] != ',')
        ++pos_;
    if (pos_ == start) {
        error_ = "expected a string";
        return false;
    }
    value = line_.substr(start, pos_ - start);
    return true;
}

}  // namespace tsrx::refserver
