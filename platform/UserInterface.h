#pragma once
// The user-interface sink: where message boxes, questions, password prompts
// and the busy indicator go. The command-line program installs a terminal
// sink, tests install one that records and answers; without one, nothing is
// shown and every question is answered as cancelled.
#include <cstdint>
#include <string>

namespace tsrx::platform {

// Message box styles and answers, with Windows' values.
constexpr uint32_t MB_OK = 0x0;
constexpr uint32_t MB_OKCANCEL = 0x1;
constexpr uint32_t MB_YESNOCANCEL = 0x3;
constexpr uint32_t MB_YESNO = 0x4;
constexpr uint32_t MB_ICONERROR = 0x10;
constexpr uint32_t MB_ICONQUESTION = 0x20;
constexpr uint32_t MB_ICONWARNING = 0x30;
constexpr uint32_t MB_ICONINFORMATION = 0x40;
constexpr uint32_t MB_TYPEMASK = 0xF;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

class IUserInterface {
public:
    virtual ~IUserInterface() = default;
    // Returns the button chosen (IDOK, IDCANCEL, IDYES, IDNO).
    virtual int MessageBox(const std::string& text, const std::string& caption, uint32_t style) = 0;
    // False when the user cancels. user may be pre-filled and changed.
    virtual bool PromptPassword(const std::string& prompt, std::string& user,
                                std::string& password) = 0;
    // Shows or hides the busy indicator; text says what the program waits for.
    virtual void Busy(bool on, const std::string& text) = 0;
};

// Installs sink (not owned; nullptr restores the silent default) and returns
// the previous one.
IUserInterface* SetUserInterface(IUserInterface* sink);
IUserInterface& UserInterface();

}  // namespace tsrx::platform
