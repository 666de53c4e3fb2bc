#pragma once
// The free/busy provider: other users' busy times come from their
// published "freebusy.vfb" on the server, and the user's own are published
// there. No chained provider exists on this host.
#include <functional>
#include <string>
#include <vector>

#include "mapi/Log.h"
#include "mapi/host/ComBase.h"
#include "mapi/mmconv/FreeBusyData.h"
#include "mapi/tsrxp32/session/ImapXP.h"

namespace tsrx {

inline constexpr IID IID_IFreeBusySupport = MakeOleGuid(0x00067067);
// Our own number; a Windows build takes the mail client's.
inline constexpr IID IID_IFreeBusyUpdate = MakeOleGuid(0x00067065);

// The user's published free/busy file.
inline constexpr const char* kFreeBusyFileName = "freebusy.vfb";

class CFreeBusySupport;

// Collects the user's blocks and publishes them for a range.
class CFreeBusyUpdate final : public host::CUnknown<CFreeBusyUpdate, IUnknown> {
public:
    CFreeBusyUpdate(CFreeBusySupport* support, std::string address);
    static bool IsInterface(REFIID iid) { return iid == IID_IFreeBusyUpdate; }

    HRESULT Reset();
    HRESULT PublishFB(const mmconv::FBBlock_1* blocks, LONG count);
    // Writes the collected blocks for the range and stores the text as the
    // user's "freebusy.vfb".
    HRESULT SetFBRange(FILETIME start, FILETIME end);

private:
    host::ComPtr<IUnknown> owner_;
    CFreeBusySupport* support_;
    std::string address_;
    std::vector<mmconv::FBBlock_1> blocks_;
};

// The address book's answer for an entry identifier that is not a one-off
// one: the user's PR_EMAIL_ADDRESS, or the failure of opening it.
using AddressBookLookup = std::function<HRESULT(const SBinary& entryId, std::string& address)>;

class CFreeBusySupport final : public host::CUnknown<CFreeBusySupport, IUnknown> {
public:
    static bool IsInterface(REFIID iid) { return iid == IID_IFreeBusySupport; }

    // Where users named by address-book entry identifiers are looked up;
    // without it only one-off identifiers name users.
    void SetAddressBook(AddressBookLookup lookup) { addressBook_ = std::move(lookup); }
    // The user an entry identifier names: a one-off identifier carries the
    // address itself, any other is asked of the address book.
    // MAPI_E_UNKNOWN_ENTRYID when nothing can answer, MAPI_E_INVALID_ENTRYID
    // for a one-off identifier without an address.
    HRESULT AddressOf(const SBinary& entryId, std::string& address) const;

    // The session stays the caller's and must outlive the logon.
    HRESULT Logon(CImapXP* session);
    HRESULT Logoff();
    CImapXP* Session() const { return session_; }

    // One user at a time, by address: data[0] and results[0] are set;
    // E_PENDING in results[0] when the server holds no text for the user.
    HRESULT LoadFreeBusyData(ULONG count, const std::string* addresses,
                             mmconv::IFreeBusyData** data, HRESULT* results);
    // An update object for the user's own times.
    HRESULT PublishFreeBusyData(ULONG count, const std::string* addresses,
                                CFreeBusyUpdate** update);
    // The same, with the users named by entry identifiers as the mail
    // client names them; a user that cannot be looked up fails in results[0].
    HRESULT LoadFreeBusyData(ULONG count, const SBinary* entryIds, mmconv::IFreeBusyData** data,
                             HRESULT* results);
    HRESULT PublishFreeBusyData(ULONG count, const SBinary* entryIds, CFreeBusyUpdate** update);
    HRESULT PlaceHolder() { return TSRX_FAIL(E_NOTIMPL, "the free/busy placeholder does nothing"); }

private:
    // Checks a load's arguments and clears its answers; one user at a time.
    static HRESULT StartLoad(ULONG count, bool users, mmconv::IFreeBusyData** data,
                             HRESULT* results);
    HRESULT LoadOne(const std::string& address, mmconv::IFreeBusyData** data);

    CImapXP* session_ = nullptr;
    AddressBookLookup addressBook_;
};

}  // namespace tsrx
