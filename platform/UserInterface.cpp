/*
 * Holds the installed user-interface sink in an atomic pointer, so it can be swapped from any
 * thread. When none is installed, calls fall back to a silent sink that shows nothing and refuses
 * every question.
 */
#include "platform/UserInterface.h"

#include <atomic>

namespace tsrx::platform {

namespace {

class CSilentInterface final : public IUserInterface {
public:
    int MessageBox(const std::string&, const std::string&, uint32_t style) override
    {
        // Only the low four bits choose the buttons. MB_YESNO|MB_ICONQUESTION (0x24) masks to 0x4
        // and gives IDNO, while MB_OKCANCEL and MB_YESNOCANCEL give IDCANCEL.
        switch (style & MB_TYPEMASK) {
        case MB_OK: return IDOK;
        case MB_YESNO: return IDNO;
        default: return IDCANCEL;
        }
    }
    bool PromptPassword(const std::string&, std::string&, std::string&) override { return false; }
    void Busy(bool, const std::string&) override {}
};

CSilentInterface g_silent;
std::atomic<IUserInterface*> g_sink{nullptr};

}  // namespace

IUserInterface* SetUserInterface(IUserInterface* sink) { return g_sink.exchange(sink); }

IUserInterface& UserInterface()
{
    IUserInterface* sink = g_sink.load();
    return sink ? *sink : g_silent;
}

}  // namespace tsrx::platform
