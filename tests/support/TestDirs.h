#pragma once
// Test isolation: a fresh folder per test, and environment variables that
// point the stand-ins (temp, config, data folders) into it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tsrx::test {

class ScopedTempDir {
public:
    ScopedTempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tsrx-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScopedTempDir()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points TMPDIR, XDG_CONFIG_HOME, XDG_DATA_HOME and the system configuration
// folder into one fresh folder for the life of the object.
class IsolatedHome {
public:
    IsolatedHome()
        : tmp_("TMPDIR", dir_.Path()), config_("XDG_CONFIG_HOME", dir_.Path() + "/config"),
          data_("XDG_DATA_HOME", dir_.Path() + "/data"),
          system_("TSRXP_SYSTEM_CONFIG", dir_.Path() + "/etc/tsrxp")
    {
    }
    const std::string& Path() const { return dir_.Path(); }
    std::string File(const std::string& name) const { return dir_.File(name); }

private:
    ScopedTempDir dir_;
    ScopedEnv tmp_, config_, data_, system_;
};

}  // namespace tsrx::test
