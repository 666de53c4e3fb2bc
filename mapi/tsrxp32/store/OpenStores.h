#pragma once
// The process-wide list of open stores: one CMsgStore per account and
// logon kind, shared by every logon of it, and the default account (that of
// the last main store added).
#include <mutex>
#include <string>
#include <vector>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx {

class CMsgStore;
struct StoreIdentity;

// The store of (account, spooler) with one added reference; an empty
// account means the default account. MAPI_E_NOT_FOUND when there is none.
HRESULT FindOpenStore(const std::string& account, bool spooler, CMsgStore** store);
// As logon looks before creating: by account when one is given, else by
// the store UID at bytes 4 to 19 of entryId or by the whole store entry
// identifier.
HRESULT FindOpenStoreForLogon(const std::string& account, bool spooler, const void* entryId,
                              size_t size, CMsgStore** store);
// Adds store unless an equal one (same account and kind) is there already;
// *out is the one in the list, with one added reference.
HRESULT AddOpenStore(CMsgStore* store, CMsgStore** out);
// The release of a store: under the list lock, the store whose count
// reaches zero leaves the list; it is destroyed after the lock is dropped.
ULONG ReleaseOpenStore(CMsgStore* store);
size_t OpenStoreCount();
// For the handler of server reports, which runs under the session's
// command lock: the open store of (account, spooler), or of the kind, with
// no added reference. A store's destruction waits for that lock, so the
// pointers stay good while the caller holds it.
CMsgStore* PeekOpenStore(const std::string& account, bool spooler);
std::vector<CMsgStore*> PeekOpenStores(bool spooler);

void SetDefaultAccount(const std::string& account);
std::string DefaultAccount();
// The identity of the default account's store (client store first, else
// spooler store); false when no such store is open.
bool DefaultAccountIdentity(StoreIdentity& identity);

// Serialises advice, unadvice and the forwarding of new mail.
std::recursive_mutex& NotificationLock();

}  // namespace tsrx
