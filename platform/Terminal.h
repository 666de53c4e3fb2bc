#pragma once
// The controlling terminal, for programs that talk to a person.
#include <string>

namespace tsrx::platform {

bool StdinIsTerminal();
bool StderrIsTerminal();
// Prints prompt on stderr and reads one line from standard input; echo is
// off when hidden and standard input is a terminal. False at end of input.
bool ReadAnswer(const std::string& prompt, bool hidden, std::string& answer);

}  // namespace tsrx::platform
