#pragma once
// Reads the arguments of one IMAP command from the connection: atoms,
// quoted strings, literals ({n} after a continuation, {n+} at once) and
// parenthesised lists. A literal may be followed by more of the command on
// the next line.
#include <functional>
#include <string>

#include "core/HResult.h"

namespace tsrx::refserver {

class CConnection;

class CArgReader {
public:
    // line: the command's first line, after the tag and command name.
    CArgReader(CConnection& connection, std::string line, size_t maxLiteral, size_t maxLine,
               uint32_t timeoutMs);

    bool AtEnd();
    // Skips one space; false when something else is there.
    bool Space();
    // An atom (no specials); false when none is there.
    bool Atom(std::string& atom);
    // A string: quoted, literal, or (when atomsAllowed) an atom; NIL gives an
    // empty string and sets isNil.
    bool AString(std::string& value, bool* isNil = nullptr);
    // A string inside a comma-separated list: an atom ends at a comma.
    bool ListString(std::string& value);
    bool Peek(char c);
    bool Take(char c);
    // Raw text up to and including close, on the current line.
    bool RawThrough(char close, std::string& text);
    // The rest of the current line, raw.
    std::string Rest();
    // Why the last read failed, for a BAD answer.
    const std::string& Error() const { return error_; }
    // A failure that is not the client's fault (connection lost).
    bool Broken() const { return broken_; }

    // A literal's count "{n}" or "{n+}" ending the current line, not yet read.
    bool PendingLiteral(size_t& size, bool& nonSync);
    // The literal's bytes, then the line that follows them.
    bool ReadLiteral(size_t size, std::string& value);

private:
    bool Literal(std::string& value);

    CConnection& connection_;
    std::string line_;
    size_t pos_ = 0;
    size_t maxLiteral_, maxLine_;
    uint32_t timeoutMs_;
    std::string error_;
    bool broken_ = false;
};

bool IsAtomChar(char c);

}  // namespace tsrx::refserver
