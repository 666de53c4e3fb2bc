#pragma once
// A system-wide named mutex: re-entrant for its owner thread, exclusive
// across threads and processes of the user (an advisory lock file under
// $TMPDIR/tsrxp-<uid>).
#include <cstdint>
#include <memory>
#include <string>

#include "core/HResult.h"

namespace tsrx::platform {

class CNamedMutex {
public:
    explicit CNamedMutex(std::string name);
    ~CNamedMutex();
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;

    HRESULT Lock();
    void Unlock();
    const std::string& Name() const { return name_; }

private:
    struct State;
    std::string name_;
    std::unique_ptr<State> state_;
};

}  // namespace tsrx::platform
