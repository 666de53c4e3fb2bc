/*
 * Keeps one error string per thread; Fail stores the text and passes the code through unchanged.
 */
#include "core/ErrorText.h"

namespace tsrx {

namespace {
thread_local std::string t_errorText;
}

void SetErrorText(std::string text) { t_errorText = std::move(text); }

const std::string& ErrorText() { return t_errorText; }

void ClearErrorText() { t_errorText.clear(); }

HRESULT Fail(HRESULT hr, std::string text)
{
    t_errorText = std::move(text);
    return hr;
}

}  // namespace tsrx
