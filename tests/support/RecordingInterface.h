/*
 * Stands in for the platform user interface while it lives: the constructor installs itself
 * through SetUserInterface and keeps the sink it replaced, which the destructor puts back, so
 * nested instances must end in reverse order.
 */
#pragma once
// A user-interface sink for tests: records what was shown and gives the
// answers queued in advance. Installed for the life of the object.
#include <deque>
#include <string>
#include <vector>

#include "platform/UserInterface.h"

namespace tsrx::test {

class RecordingInterface final : public platform::IUserInterface {
public:
    struct Shown {
        std::string text, caption;
        uint32_t style;
    };

    RecordingInterface() : previous_(platform::SetUserInterface(this)) {}
    ~RecordingInterface() override { platform::SetUserInterface(previous_); }

    int MessageBox(const std::string& text, const std::string& caption, uint32_t style) override
    {
        shown.push_back({text, caption, style});
        // With no queued answer the box reports IDCANCEL.
        if (answers.empty()) return platform::IDCANCEL;
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    bool PromptPassword(const std::string& prompt, std::string& user,
                        std::string& password) override
    {
        prompts.push_back(prompt);
        // With no queued password the prompt counts as refused and user and password stay as they
        // were; user changes only when userAnswer is set.
        if (passwords.empty()) return false;
        password = passwords.front();
        passwords.pop_front();
        if (!userAnswer.empty()) user = userAnswer;
        return true;
    }
    void Busy(bool on, const std::string& text) override
    {
        // Each call is recorded as + or - followed by the text.
        busy.push_back((on ? "+" : "-") + text);
    }

    std::vector<Shown> shown;
    std::deque<int> answers;
    std::vector<std::string> prompts;
    std::deque<std::string> passwords;
    std::string userAnswer;
    std::vector<std::string> busy;

private:
    platform::IUserInterface* previous_;
};

}  // namespace tsrx::test
