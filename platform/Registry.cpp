/*
 * Keeps registry keys and values in a line-based text file. CRegistry reads the whole file into a
 * Store keyed by lower-case key path; each Key holds its original spelling and a map of values
 * keyed by lower-case name, so lookups ignore case while the first spelling is kept. Reads call
 * Load on every request. Changes go through Modify, which locks a separate .lock file, reloads the
 * store, applies a change lambda, and writes the reformatted text only if both the load and the
 * change succeeded. FormatRegistry and ParseRegistry define the file format.
 */
#include "platform/Registry.h"

#include <cctype>
#include <cstdio>

#include "core/ErrorText.h"
#include "platform/Files.h"
#include "platform/Folders.h"

namespace tsrx::platform {

namespace {

constexpr const char* kHeader = "tsrx registry 1";
constexpr const char* kTrailer = "end";

std::string Lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

HRESULT NotFound(const std::string& what)
{
    return Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The system cannot find " + what + ".");
}

// Escapes quotes, backslashes, \n, \r and \t by name, and other control bytes and 0x7F as \xNN;
// for example, byte 0x01 becomes \x01. Bytes of 0x80 and above pass through unchanged, so UTF-8
// text is kept as it is.
std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted string at text[pos]; pos ends after the closing quote.
bool Unquote(const std::string& text, size_t& pos, std::string& out)
{
    if (pos >= text.size() || text[pos] != '"') return false;
    out.clear();
    for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character leaves the string unterminated, which is rejected.
        if (++pos >= text.size()) return false;
        switch (text[pos]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
            // \x needs two more characters after the x; for example, \x1b at the end of the line
            // needs pos+2 to still lie inside the text.
            if (pos + 2 >= text.size()) return false;
            int hi = HexDigit(text[pos + 1]), lo = HexDigit(text[pos + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi << 4 | lo);
            pos += 2;
            break;
        }
        default: return false;
        }
    }
    // Reaching the end without a closing quote is a parse failure.
    return false;
}

// Three forms are accepted: "dword:" followed by 1 to 8 hex digits ("dword:2a" gives 42), "hex:"
// followed by comma-separated byte pairs, or a quoted string that must fill the rest of the data.
// Anything else is rejected.
bool ParseValue(const std::string& data, RegValue& value)
{
    if (data.rfind("dword:", 0) == 0) {
        std::string digits = data.substr(6);
        if (digits.empty() || digits.size() > 8) return false;
        uint32_t number = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0) return false;
            number = number << 4 | static_cast<uint32_t>(d);
        }
        value = RegValue::Dword(number);
        return true;
    }
    if (data.rfind("hex:", 0) == 0) {
        std::vector<uint8_t> bytes;
        std::string list = data.substr(4);
        for (size_t i = 0; i < list.size();) {
            // A lone trailing digit such as "hex:0a,f" is rejected.
            if (i + 1 >= list.size()) return false;
            int hi = HexDigit(list[i]), lo = HexDigit(list[i + 1]);
            if (hi < 0 || lo < 0) return false;
            bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
            i += 2;
            if (i < list.size() && list[i++] != ',') return false;
            // Rejects a trailing comma: in "hex:0a," i reaches the end right after a comma. "hex:"
            // with nothing after it yields an empty binary value.
            if (i == list.size() && list.back() == ',') return false;
        }
        value = RegValue::Binary(std::move(bytes));
        return true;
    }
    size_t pos = 0;
    std::string text;
    if (!Unquote(data, pos, text) || pos != data.size()) return false;
    value = RegValue::Text(std::move(text));
    return true;
}

std::string FormatValue(const RegValue& value)
{
    char buffer[16];
    switch (value.type) {
    // "dword:" plus 8 digits is 14 characters, which fits in the 16-byte buffer.
    case REG_DWORD: std::snprintf(buffer, sizeof buffer, "dword:%08x", value.dword); return buffer;
    case REG_BINARY: {
        std::string out = "hex:";
        for (size_t i = 0; i < value.binary.size(); ++i) {
            std::snprintf(buffer, sizeof buffer, i ? ",%02x" : "%02x", value.binary[i]);
            out += buffer;
        }
        return out;
    }
    // Any type other than REG_DWORD and REG_BINARY is written as quoted text.
    default: return Quote(value.text);
    }
}

}  // namespace

RegValue RegValue::Dword(uint32_t value)
{
    RegValue v;
    v.type = REG_DWORD;
    v.dword = value;
    return v;
}

RegValue RegValue::Text(std::string value)
{
    RegValue v;
    v.type = REG_SZ;
    v.text = std::move(value);
    return v;
}

RegValue RegValue::Binary(std::vector<uint8_t> value)
{
    RegValue v;
    v.type = REG_BINARY;
    v.binary = std::move(value);
    return v;
}

// Drops leading backslashes and repeated backslashes, then strips trailing ones; for example,
// "\Software\\App\" becomes "Software\App".
std::string NormalizeKeyPath(const std::string& key)
{
    std::string out;
    for (char c : key) {
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

bool ParseRegistryPath(const std::string& path, RegRoot& root, std::string& key)
{
    // The root name is the part before the first backslash and is matched case-insensitively.
    // "HKCU" on its own gives an empty key.
    size_t slash = path.find('\\');
    std::string head = Lower(path.substr(0, slash));
    if (head == "hkcu" || head == "hkey_current_user")
        root = RegRoot::CurrentUser;
    else if (head == "hklm" || head == "hkey_local_machine")
        root = RegRoot::LocalMachine;
    else
        return false;
    key = slash == std::string::npos ? std::string() : NormalizeKeyPath(path.substr(slash + 1));
    return true;
}

std::string FormatRegistry(const CRegistry::Store& store)
{
    std::string out = std::string(kHeader) + "\n";
    // Keys come out ordered by lower-case path and values by lower-case name. Keys with no values
    // are still written, which is how CreateKey persists.
    for (const auto& [lower, key] : store) {
        out += "\n[" + key.name + "]\n";
        for (const auto& [lowerName, entry] : key.values)
            out += Quote(entry.first) + "=" + FormatValue(entry.second) + "\n";
    }
    return out + kTrailer + "\n";
}

HRESULT ParseRegistry(const std::string& text, const std::string& path, CRegistry::Store& store)
{
    store.clear();
    auto damaged = [&](size_t line, const std::string& why) {
        return Fail(HRESULT_FROM_WIN32(ERROR_BADDB),
                    "The registry file " + path + " is damaged (line " + std::to_string(line) +
                        ": " + why + "); it was left unchanged.");
    };
    size_t lineNumber = 0, pos = 0;
    bool sawHeader = false, sawTrailer = false;
    CRegistry::Key* current = nullptr;
    // Every line must end in a newline, and the first line must be the header. Nothing at all may
    // follow the end line, not even a blank line, because that check runs before blank lines are
    // skipped.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) return damaged(lineNumber + 1, "no line end");
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        if (sawTrailer) return damaged(lineNumber, "text after the end line");
        if (!sawHeader) {
            if (line != kHeader) return damaged(lineNumber, "unknown header");
            sawHeader = true;
            continue;
        }
        if (line.empty()) continue;
        if (line == kTrailer) {
            sawTrailer = true;
            continue;
        }
        if (line.front() == '[') {
            // The shortest valid key line is three characters, such as "[a]".
            if (line.back() != ']' || line.size() < 3) return damaged(lineNumber, "bad key line");
            std::string name = NormalizeKeyPath(line.substr(1, line.size() - 2));
            if (name.empty()) return damaged(lineNumber, "empty key name");
            // A repeated key section merges into the earlier one, and the later spelling replaces
            // the stored name; a repeated value name keeps its last value.
            current = &store[Lower(name)];
            current->name = name;
            continue;
        }
        size_t at = 0;
        std::string name;
        // A value line before any key line has no current key and is rejected.
        if (!current || !Unquote(line, at, name) || at >= line.size() || line[at] != '=')
            return damaged(lineNumber, "bad value line");
        RegValue value;
        if (!ParseValue(line.substr(at + 1), value)) return damaged(lineNumber, "bad value data");
        current->values[Lower(name)] = {name, std::move(value)};
    }
    if (!sawHeader) return damaged(1, "empty file");
    if (!sawTrailer) return damaged(lineNumber, "the end line is missing");
    return S_OK;
}

CRegistry::CRegistry(RegRoot root)
    : path_(JoinPath(root == RegRoot::CurrentUser ? UserConfigFolder() : SystemConfigFolder(),
                     "registry"))
{
}

CRegistry::CRegistry(std::string filePath) : path_(std::move(filePath)) {}

HRESULT CRegistry::Load(Store& store) const
{
    std::string text;
    store.clear();
    // A missing file is not an error; it reads as an empty store.
    if (!FileExists(path_)) return S_OK;
    HRESULT hr = ReadWholeFile(path_, text);
    if (FAILED(hr)) return hr;
    return ParseRegistry(text, path_, store);
}

template <class Change> HRESULT CRegistry::Modify(Change change)
{
    // The store is loaded only after the lock is held, so a change made by another writer in
    // between is not overwritten. A damaged file fails the Load, so it is never rewritten, and a
    // failing change writes nothing.
    HRESULT hr = EnsureDirectory(ParentFolder(path_));
    if (FAILED(hr)) return hr;
    CFileLock lock;
    if (FAILED(hr = lock.Lock(path_ + ".lock"))) return hr;
    Store store;
    if (FAILED(hr = Load(store))) return hr;
    if (FAILED(hr = change(store))) return hr;
    return WriteFileAtomic(path_, FormatRegistry(store));
}

HRESULT CRegistry::GetValue(const std::string& key, const std::string& name, RegValue& value) const
{
    Store store;
    HRESULT hr = Load(store);
    if (FAILED(hr)) return hr;
    auto k = store.find(Lower(NormalizeKeyPath(key)));
    if (k == store.end()) return NotFound("the key " + key);
    // Value names are compared case-insensitively, while the stored pair keeps the original
    // spelling.
    auto v = k->second.values.find(Lower(name));
    if (v == k->second.values.end()) return NotFound("the value \"" + name + "\" in " + key);
    value = v->second.second;
    return S_OK;
}

HRESULT CRegistry::SetValue(const std::string& key, const std::string& name, const RegValue& value)
{
    std::string path = NormalizeKeyPath(key);
    if (path.empty()) return Fail(E_INVALIDARG, "A value needs a key.");
    if (value.type != REG_SZ && value.type != REG_DWORD && value.type != REG_BINARY)
        return Fail(E_INVALIDARG, "Unsupported registry value type.");
    return Modify([&](Store& store) {
        Key& k = store[Lower(path)];
        // An existing key keeps its first spelling even when a later call writes it differently.
        if (k.name.empty()) k.name = path;
        k.values[Lower(name)] = {name, value};
        return S_OK;
    });
}

HRESULT CRegistry::CreateKey(const std::string& key)
{
    std::string path = NormalizeKeyPath(key);
    if (path.empty()) return Fail(E_INVALIDARG, "A key needs a name.");
    return Modify([&](Store& store) {
        Key& k = store[Lower(path)];
        if (k.name.empty()) k.name = path;
        return S_OK;
    });
}

HRESULT CRegistry::DeleteValue(const std::string& key, const std::string& name)
{
    return Modify([&](Store& store) {
        auto k = store.find(Lower(NormalizeKeyPath(key)));
        if (k == store.end()) return NotFound("the key " + key);
        // erase returns 0 when no value had that lower-case name.
        if (k->second.values.erase(Lower(name)) == 0)
            return NotFound("the value \"" + name + "\" in " + key);
        return S_OK;
    });
}

HRESULT CRegistry::DeleteKey(const std::string& key)
{
    std::string lower = Lower(NormalizeKeyPath(key));
    if (lower.empty()) return Fail(E_INVALIDARG, "A key needs a name.");
    return Modify([&](Store& store) {
        size_t removed = 0;
        for (auto it = store.begin(); it != store.end();) {
            // The key itself and every path starting with it plus a backslash are removed;
            // deleting "a\b" removes "a\b\c" but not "a\bc". If nothing matches, the lambda fails
            // and no file is written.
            bool below = it->first == lower || it->first.rfind(lower + "\\", 0) == 0;
            if (below) {
                it = store.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed ? S_OK : NotFound("the key " + key);
    });
}

HRESULT CRegistry::KeyExists(const std::string& key, bool& exists) const
{
    Store store;
    HRESULT hr = Load(store);
    if (FAILED(hr)) return hr;
    // Only keys that have their own entry count: with just "a\b" stored, "a" does not exist.
    exists = store.count(Lower(NormalizeKeyPath(key))) != 0;
    return S_OK;
}

HRESULT CRegistry::ListValues(const std::string& key,
                              std::vector<std::pair<std::string, RegValue>>& values) const
{
    Store store;
    HRESULT hr = Load(store);
    if (FAILED(hr)) return hr;
    auto k = store.find(Lower(NormalizeKeyPath(key)));
    if (k == store.end()) return NotFound("the key " + key);
    // Entries come out ordered by lower-case name, each paired with its original spelling.
    values.clear();
    for (const auto& [lower, entry] : k->second.values)
        values.push_back(entry);
    return S_OK;
}

void CRegistry::ReadDword(const std::string& key, const std::string& name, uint32_t& value) const
{
    RegValue stored;
    // Any failure, including a damaged file, leaves value unchanged, as does a stored value of
    // another type.
    if (SUCCEEDED(GetValue(key, name, stored)) && stored.type == REG_DWORD) value = stored.dword;
}

void CRegistry::ReadText(const std::string& key, const std::string& name, std::string& value) const
{
    RegValue stored;
    if (SUCCEEDED(GetValue(key, name, stored)) && stored.type == REG_SZ) value = stored.text;
}

}  // namespace tsrx::platform
