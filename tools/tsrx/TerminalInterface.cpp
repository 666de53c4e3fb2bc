/*
 * Implements the terminal side of the user interface. MessageBox prints the caption and text to
 * stderr and, when stdin is a terminal, calls ReadAnswer repeatedly until it gets a letter that
 * fits the box type. PromptPassword reads a user name and then a password. Busy draws and erases a
 * one-line status on stderr, and busyShown_ carries state between calls so that an erase is
 * written only after something was drawn.
 */
#include "tools/tsrx/TerminalInterface.h"

#include <cctype>
#include <cstdio>

#include "platform/Terminal.h"

namespace tsrx::tool {

using namespace tsrx::platform;

int CTerminalInterface::MessageBox(const std::string& text, const std::string& caption,
                                   uint32_t style)
{
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    // Only the type bits of style choose the prompt and the answers that count.
    uint32_t type = style & MB_TYPEMASK;
    // An OK box returns without reading input, even on a terminal.
    if (type == MB_OK) return IDOK;
    // The fallback is used without a terminal and when reading fails: IDNO for a yes/no box,
    // IDCANCEL for OK/cancel and yes/no/cancel boxes.
    int fallback = type == MB_YESNO ? IDNO : IDCANCEL;
    if (!StdinIsTerminal()) return fallback;
    const char* choices = type == MB_YESNO ? "[y/n] " : type == MB_OKCANCEL ? "[o/c] " : "[y/n/c] ";
    std::string answer;
    // Empty or unmatched answers ask again, so only a failed read reaches the fallback.
    while (ReadAnswer(choices, false, answer)) {
        // An empty answer becomes '\0', which matches no choice.
        char c = answer.empty()
                     ? '\0'
                     : static_cast<char>(std::tolower(static_cast<unsigned char>(answer[0])));
        if (type == MB_OKCANCEL && (c == 'o' || c == 'c')) return c == 'o' ? IDOK : IDCANCEL;
        if (type != MB_OKCANCEL && c == 'y') return IDYES;
        if (type != MB_OKCANCEL && c == 'n') return IDNO;
        // 'c' is accepted only in the three-way box, so a yes/no box keeps asking after 'c'.
        if (type == MB_YESNOCANCEL && c == 'c') return IDCANCEL;
    }
    return fallback;
}

bool CTerminalInterface::PromptPassword(const std::string& prompt, std::string& user,
                                        std::string& password)
{
    if (!StdinIsTerminal()) return false;
    std::fprintf(stderr, "%s\n", prompt.c_str());
    std::string answer;
    // The current user is shown in brackets, and an empty answer keeps it.
    if (!ReadAnswer("User [" + user + "]: ", false, answer)) return false;
    if (!answer.empty()) user = answer;
    return ReadAnswer("Password: ", true, password);
}

void CTerminalInterface::Busy(bool on, const std::string& text)
{
    // With stderr redirected, nothing is drawn, so no control characters reach a file.
    if (!StderrIsTerminal()) return;
    if (on) {
        // The leading \r returns to the start of the line, so each call overwrites the previous
        // status.
        std::fprintf(stderr, "\r%s...", text.c_str());
        busyShown_ = true;
    } else if (busyShown_) {
        // \r plus the ANSI erase-to-end-of-line sequence wipes the status line.
        std::fprintf(stderr, "\r\033[K");
        busyShown_ = false;
    }
    // The status has no newline, so it is flushed to show at once.
    std::fflush(stderr);
}

}  // namespace tsrx::tool
