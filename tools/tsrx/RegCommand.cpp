// tsrx reg: reads and writes the registry stand-in like the Windows reg tool.
#include <cstdio>
#include <cstdlib>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "platform/Registry.h"
#include "tools/tsrx/Command.h"

namespace tsrx::tool {

namespace {

using platform::CRegistry;
using platform::RegValue;

// Declared ahead so that kReg can name it as its handler.
int RunReg(const Args& args);

const Command kReg{
    "reg", "read and write connector settings in the registry stand-in",
    "Usage: tsrx reg get KEY [NAME]\n"
    "       tsrx reg set KEY NAME dword:N|sz:TEXT|hex:BYTES\n"
    "       tsrx reg delete KEY [NAME]\n\n"
    "KEY starts with HKCU\\ or HKLM\\ (or HKEY_CURRENT_USER\\, HKEY_LOCAL_MACHINE\\).\n"
    "N is decimal or 0x-prefixed hexadecimal; BYTES are hexadecimal pairs,\n"
    "optionally separated by commas. NAME \"\" is the key's default value.\n\n"
    "Example: turn protocol logging on, to stderr too:\n"
    "  tsrx reg set 'HKCU\\Software\\Merrow Software\\Tessaro Pro Connector' Logging "
    "dword:0x10000020\n",
    RunReg};
const CommandRegistrar kRegistrar(kReg);

// Formats a value in the reg tool's layout: a DWORD in hexadecimal, binary as uppercase pairs
// without separators, and every other type as text; a DWORD of 32 prints 'REG_DWORD    0x20'.
std::string Describe(const RegValue& value)
{
    // 32 bytes hold the longest DWORD line, which is 23 characters.
    char buffer[32];
    switch (value.type) {
    case platform::REG_DWORD:
        std::snprintf(buffer, sizeof buffer, "REG_DWORD    0x%x", value.dword);
        return buffer;
    case platform::REG_BINARY: {
        std::string out = "REG_BINARY    ";
        for (uint8_t byte : value.binary) {
            std::snprintf(buffer, sizeof buffer, "%02X", byte);
            out += buffer;
        }
        return out;
    }
    default: return "REG_SZ    " + value.text;
    }
}

bool ParseData(const std::string& data, RegValue& value, std::string& error)
{
    // rfind(prefix, 0) == 0 tests that data starts with the prefix.
    if (data.rfind("dword:", 0) == 0) {
        std::string number = data.substr(6);
        char* end = nullptr;
        // errno is cleared so that an ERANGE set by this strtoull can be told apart from an older
        // value.
        errno = 0;
        // Base 0 reads decimal, 0x hexadecimal, and a leading 0 as octal. strtoull accepts a minus
        // sign and wraps negatives, hence the '-' check. The range check refuses values above 32
        // bits, such as 0x100000000.
        unsigned long long parsed = std::strtoull(number.c_str(), &end, 0);
        if (number.empty() || *end || errno || parsed > 0xFFFFFFFFull || number[0] == '-') {
            error = "'" + number + "' is not a 32-bit number";
            return false;
        }
        value = RegValue::Dword(static_cast<uint32_t>(parsed));
        return true;
    }
    if (data.rfind("sz:", 0) == 0) {
        // Everything after 'sz:' is the text, which may be empty.
        value = RegValue::Text(data.substr(3));
        return true;
    }
    if (data.rfind("hex:", 0) == 0) {
        // Commas and spaces are dropped before pairing, so 'hex:01,ff' and 'hex:01ff' give the
        // same two bytes.
        std::string digits;
        for (char c : data.substr(4))
            if (c != ',' && c != ' ') digits += c;
        std::vector<uint8_t> bytes;
        // An odd digit count fails before any byte is read; an empty list passes and stores zero
        // bytes.
        if (digits.size() % 2) {
            error = "hex: needs pairs of hexadecimal digits";
            return false;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            char pair[3] = {digits[i], digits[i + 1], 0};
            char* end = nullptr;
            long byte = std::strtol(pair, &end, 16);
            if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) {
                error = "'" + std::string(pair) + "' is not a hexadecimal byte";
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(byte));
        }
        value = RegValue::Binary(std::move(bytes));
        return true;
    }
    error = "the data must start with dword:, sz: or hex:";
    return false;
}

int RunReg(const Args& args)
{
    if (args.size() < 2) return UsageError(kReg, "missing verb or key");
    const std::string& verb = args[0];
    platform::RegRoot root;
    std::string key;
    // An empty key is refused, so a bare root is never read, written or deleted.
    if (!platform::ParseRegistryPath(args[1], root, key) || key.empty())
        return UsageError(kReg, "'" + args[1] + "' is not a key under HKCU or HKLM");
    CRegistry registry(root);
    HRESULT hr = S_OK;
    if (verb == "get") {
        if (args.size() > 3) return UsageError(kReg, "too many arguments");
        std::vector<std::pair<std::string, RegValue>> values;
        if (args.size() == 3) {
            RegValue value;
            // A single named value goes into the same list that ListValues fills, so one printing
            // loop serves both cases.
            hr = registry.GetValue(key, args[2], value);
            if (SUCCEEDED(hr)) values.emplace_back(args[2], value);
        } else {
            hr = registry.ListValues(key, values);
        }
        if (TSRX_FAILED(hr)) return Failure(ErrorText());
        // Prints the key as given, then one indented line per value, with the empty name shown as
        // (Default).
        std::printf("%s\n", args[1].c_str());
        for (const auto& [name, value] : values)
            std::printf("    %s    %s\n", name.empty() ? "(Default)" : name.c_str(),
                        Describe(value).c_str());
        return kExitOk;
    }
    if (verb == "set") {
        if (args.size() != 4) return UsageError(kReg, "set needs KEY, NAME and data");
        RegValue value;
        std::string error;
        if (!ParseData(args[3], value, error)) return UsageError(kReg, error);
        hr = registry.SetValue(key, args[2], value);
    } else if (verb == "delete") {
        if (args.size() > 3) return UsageError(kReg, "too many arguments");
        // With NAME only that value is deleted; without it the whole key goes.
        hr = args.size() == 3 ? registry.DeleteValue(key, args[2]) : registry.DeleteKey(key);
    } else {
        return UsageError(kReg, "unknown verb '" + verb + "'");
    }
    if (TSRX_FAILED(hr)) return Failure(ErrorText());
    // Logging settings are read again only after a successful set or delete; get has already
    // returned by this point.
    ReloadLogSettings();
    std::printf("The operation completed successfully.\n");
    return kExitOk;
}

}  // namespace

}  // namespace tsrx::tool
