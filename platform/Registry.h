#pragma once
// The registry stand-in: keys holding REG_DWORD, REG_SZ and REG_BINARY values
// under two roots, each kept as one text file (HKEY_CURRENT_USER in the
// user's configuration folder, HKEY_LOCAL_MACHINE in the system one).
// Changes lock the file, re-read it and replace it atomically, so writers in
// several processes never lose each other's values. A damaged file is
// reported and never overwritten.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/HResult.h"

namespace tsrx::platform {

enum class RegRoot { CurrentUser, LocalMachine };

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

struct RegValue {
    uint32_t type = REG_SZ;
    uint32_t dword = 0;
    std::string text;  // UTF-8
    std::vector<uint8_t> binary;

    static RegValue Dword(uint32_t value);
    static RegValue Text(std::string value);
    static RegValue Binary(std::vector<uint8_t> value);
    bool operator==(const RegValue&) const = default;
};

// "HKCU\Software\..." or "HKEY_LOCAL_MACHINE\..." split into root and key.
bool ParseRegistryPath(const std::string& path, RegRoot& root, std::string& key);

class CRegistry {
public:
    explicit CRegistry(RegRoot root);
    // A store kept in the given file, for tools and tests.
    explicit CRegistry(std::string filePath);

    const std::string& FilePath() const { return path_; }

    // ERROR_FILE_NOT_FOUND (as HRESULT) when the key or value is missing.
    HRESULT GetValue(const std::string& key, const std::string& name, RegValue& value) const;
    HRESULT SetValue(const std::string& key, const std::string& name, const RegValue& value);
    HRESULT DeleteValue(const std::string& key, const std::string& name);
    // Removes the key, its values and every key below it.
    HRESULT DeleteKey(const std::string& key);
    HRESULT CreateKey(const std::string& key);
    HRESULT KeyExists(const std::string& key, bool& exists) const;
    // Values of the key in name order; fails when the key is missing.
    HRESULT ListValues(const std::string& key,
                       std::vector<std::pair<std::string, RegValue>>& values) const;
    // Convenience for settings: leaves value unchanged unless a REG_DWORD is
    // stored there.
    void ReadDword(const std::string& key, const std::string& name, uint32_t& value) const;
    void ReadText(const std::string& key, const std::string& name, std::string& value) const;

    struct Key {
        std::string name;
        std::map<std::string, std::pair<std::string, RegValue>> values;  // by lower-case name
    };
    using Store = std::map<std::string, Key>;  // by lower-case key path

private:
    HRESULT Load(Store& store) const;
    template <class Change> HRESULT Modify(Change change);

    std::string path_;
};

// The text form of a store, and its reader; exposed for tests.
std::string FormatRegistry(const CRegistry::Store& store);
HRESULT ParseRegistry(const std::string& text, const std::string& path, CRegistry::Store& store);
// Canonical key path: single backslashes, none at either end.
std::string NormalizeKeyPath(const std::string& key);

}  // namespace tsrx::platform
