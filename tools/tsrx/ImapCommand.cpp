// tsrx imap: logs a session on as the store would and shows the server's
// answers as the response rows the connector works with.
#include <cstdio>
#include <iostream>
#include <string>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/host/Profile.h"
#include "mapi/tsrxp32/ImapXP.h"
#include "mapi/tsrxp32/ProviderSections.h"
#include "platform/FileTime.h"
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

namespace {

int RunImap(const Args& args);

const Command kImap{
    "imap", "send protocol commands and print the response rows",
    "Usage: tsrx imap [--json] PROFILE [COMMAND ...]\n\n"
    "Connects and logs on with the profile as the store would, then sends\n"
    "each COMMAND (or each line of standard input when none is given) and\n"
    "prints every response row: its code, then each property by name and\n"
    "value. --json prints one JSON object per row.\n\n"
    "Example: tsrx imap demo 'LIST \"\" \"*\"' 'STATUS \"INBOX\" (MESSAGES UNSEEN)'\n",
    RunImap};
const CommandRegistrar kRegistrar(kImap);

// Quotes text as a string literal, JSON style for --json and C style otherwise; a null pointer
// prints as empty quotes.
std::string Escaped(const char* text, bool json)
{
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || (json && c >= 0x80)) {
                char hex[8];
                std::snprintf(hex, sizeof hex, json ? "\\u%04x" : "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string ValueText(const SPropValue& p, bool json)
{
    switch (PROP_TYPE(p.ulPropTag)) {
    case PT_STRING8: return Escaped(p.Value.lpszA, json);
    // PT_LONG is shown unsigned, so -1 prints as 4294967295.
    case PT_LONG: return std::to_string(static_cast<ULONG>(p.Value.l));
    case PT_I2: return std::to_string(p.Value.i);
    case PT_BOOLEAN: return p.Value.b ? "true" : "false";
    case PT_SYSTIME: {
        SYSTEMTIME st{};
        char text[40] = "?";
        if (platform::FileTimeToSystemTime(p.Value.ft, st))
            std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", st.wYear, st.wMonth,
                          st.wDay, st.wHour, st.wMinute, st.wSecond);
        // Quoted in both modes; a time that does not convert prints as "?".
        return "\"" + std::string(text) + "\"";
    }
    // Objects and unknown types have no value to show: plain mode prints a bare marker, JSON a
    // string or null.
    case PT_OBJECT: return json ? "\"(object)\"" : "(object)";
    default: return json ? "null" : "?";
    }
}

// Carries the output mode to PrintRow through the void* context of the reply callback.
struct Printer {
    bool json = false;
};

// Prints one response row per line and always returns S_OK.
HRESULT PrintRow(void* context, CImapXP*, ImapRow* row)
{
    bool json = static_cast<Printer*>(context)->json;
    std::string line;
    if (json) {
        line = std::string("{\"code\":\"") + ImapCodeName(row->code) + "\"" +
               ((row->code & IMAP_WATCH_BIT) ? ",\"watch\":true" : "") + ",\"props\":[";
        for (ULONG i = 0; i < row->count; ++i)
            line += (i ? "," : "") + std::string("[\"") + ImapTagName(row->props[i].ulPropTag) +
                    "\"," + ValueText(row->props[i], true) + "]";
        line += "]}";
    } else {
        line = ImapCodeName(row->code);
        if (row->code & IMAP_WATCH_BIT) line += " (WATCH)";
        for (ULONG i = 0; i < row->count; ++i)
            line +=
                "  " + ImapTagName(row->props[i].ulPropTag) + "=" + ValueText(row->props[i], false);
    }
    std::printf("%s\n", line.c_str());
    return S_OK;
}

int RunImap(const Args& args)
{
    Printer printer;
    size_t first = 0;
    // --json is recognized only as the first argument; anywhere else it is taken as the profile or
    // a command.
    if (!args.empty() && args[0] == "--json") {
        printer.json = true;
        first = 1;
    }
    if (args.size() <= first) return UsageError(kImap, "missing profile name");
    std::shared_ptr<host::CProfile> profile;
    if (TSRX_FAILED(host::CProfile::Open(args[first], false, profile))) return Failure(ErrorText());
    IProfSect* section = nullptr;
    // The account section is released right after Connect, whether the connection succeeded or
    // not.
    if (TSRX_FAILED(profile->OpenSection(kAccountSection, true, &section)))
        return Failure("profile \"" + args[first] +
                       "\" has no account settings; see tsrx profile create");
    // Each argument after the profile is one command; with none, non-empty lines of standard input
    // are read until its end.
    std::vector<std::string> commands(args.begin() + static_cast<long>(first) + 1, args.end());
    if (commands.empty())
        for (std::string line; std::getline(std::cin, line);)
            if (!line.empty()) commands.push_back(line);

    CImapXP session(host::MemoryRoutines{}, nullptr, 0);
    session.SetStoreSession(true);
    HRESULT hr = session.Connect(section, IMAP_CONNECT_EVEN_OFFLINE);
    section->Release();
    if (TSRX_FAILED(hr)) {
        std::string reason = session.ErrorText();
        // With no one to ask for another password, say how to store one.
        if (hr == MAPI_E_UNCONFIGURED && reason.rfind("The server refused the login", 0) == 0)
            reason += "\nStore a new password with: tsrx profile password " + args[first];
        return Failure(reason);
    }
    int result = kExitOk;
    for (const std::string& command : commands) {
        CImapGuard guard(session);
        ULONG final = 0;
        hr = session.SendCommand("%s", command.c_str());
        while (SUCCEEDED(hr)) {
            hr = session.ReadReplyEach(&final, 0xFFFFFFFFu, PrintRow, &printer);
            // Only a result of 1 is treated as a continuation; any other result ends the loop.
            if (hr != 1) break;
            // A continuation asks for more than a command line can give.
            std::fprintf(stderr, "tsrx: the server asks for more data; commands with literals are "
                                 "not supported here\n");
            // Closing the socket and setting a network error ends the loop and fails this command,
            // since the literal the server waits for cannot be sent.
            session.Socket().Close();
            hr = MAPI_E_NETWORK_ERROR;
        }
        // A failed send or read stops the remaining commands; a final answer other than IMAP_OK
        // only sets the exit code and goes on to the next command.
        if (TSRX_FAILED(hr)) {
            Failure(session.ErrorText());
            result = kExitFailure;
            break;
        }
        if (final != IMAP_OK) result = kExitFailure;
    }
    // Reached both after all commands and after a failed one, because the loop only breaks.
    session.Disconnect();
    return result;
}

}  // namespace

}  // namespace tsrx::tool
