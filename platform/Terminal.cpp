/*
 * Checks whether standard input and standard error are terminals, and reads one answer line,
 * turning echo off through termios for hidden input.
 */
#include "platform/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tsrx::platform {

bool StdinIsTerminal() { return ::isatty(0) == 1; }
bool StderrIsTerminal() { return ::isatty(2) == 1; }

bool ReadAnswer(const std::string& prompt, bool hidden, std::string& answer)
{
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    termios saved{};
    bool restore = false;
    if (hidden && StdinIsTerminal() && ::tcgetattr(0, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH drops anything typed before the prompt. restore is set only when echo really
        // went off.
        restore = ::tcsetattr(0, TCSAFLUSH, &quiet) == 0;
    }
    bool ok = static_cast<bool>(std::getline(std::cin, answer));
    if (restore) {
        ::tcsetattr(0, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the newline is written here.
        std::fputs("\n", stderr);
    }
    // Strips the carriage return left by CRLF input.
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return ok;
}

}  // namespace tsrx::platform
