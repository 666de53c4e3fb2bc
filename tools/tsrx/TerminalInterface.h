#pragma once
// The user-interface sink of tsrx: messages on stderr, questions and the
// password prompt answered on the terminal. Without a terminal, questions
// take their safe answer (cancel, or no) and no password is given.
#include "platform/UserInterface.h"

namespace tsrx::tool {

class CTerminalInterface final : public platform::IUserInterface {
public:
    int MessageBox(const std::string& text, const std::string& caption, uint32_t style) override;
    bool PromptPassword(const std::string& prompt, std::string& user,
                        std::string& password) override;
    void Busy(bool on, const std::string& text) override;

private:
    bool busyShown_ = false;
};

}  // namespace tsrx::tool
