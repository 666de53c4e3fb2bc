#pragma once
// Web files: small files an account publishes on the server (its free/busy
// times among them), read by anyone and written by their owner.
#include <string>
#include <string_view>

#include "mapi/tsrxp32/session/ImapXP.h"

namespace tsrx {

// The file at `path` ("name" for one's own, "~owner/name" for another's).
// S_FALSE and an empty text when the answer carried no file; a refusal is
// MAPI_E_EXTENDED_ERROR with the server's words in the session's text.
HRESULT GetWebFile(CImapXP& session, const std::string& path, std::string& data);

// Stores `data` as one's own file `name`, replacing any earlier one.
HRESULT PutWebFile(CImapXP& session, const std::string& name, std::string_view data);

// Removes one's own file `name`; a file that is not there counts as
// removed.
HRESULT DeleteWebFile(CImapXP& session, const std::string& name);

}  // namespace tsrx
