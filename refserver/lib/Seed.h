#pragma once
// Loads a seed file into the server store: accounts, mailboxes with their
// classes, attributes and access lists, and messages from .eml, .ics and
// .vcf files. The format is documented in docs/seed-format.md.
#include <string>

#include "core/HResult.h"
#include "refserver/lib/ServerStore.h"

namespace tsrx::refserver {

// Paths in the file are relative to its folder. On failure the error text
// names the line.
HRESULT LoadSeed(CServerStore& store, const std::string& path);

}  // namespace tsrx::refserver
