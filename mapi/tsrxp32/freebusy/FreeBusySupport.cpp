/*
 * Implements the free/busy provider on top of a logged-on session. CFreeBusySupport loads one
 * user's published text from the server, parses it and wraps it in a data object. It also hands
 * out CFreeBusyUpdate objects, which collect blocks through PublishFB; SetFBRange sorts those
 * blocks, writes the text and stores it through the support object's session. The entry-identifier
 * overloads turn the identifier into an address with AddressOf and then take the address path.
 * Loads and publishes fail until Logon has stored a session.
 */
#include "mapi/tsrxp32/freebusy/FreeBusySupport.h"

#include <algorithm>

#include "mapi/Log.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/freebusy/WebFiles.h"
#include "platform/FileTime.h"

namespace tsrx {

namespace {

// Gives the text writer each FILETIME as one 64-bit count.
uint64_t Value(const FILETIME& ft) { return platform::FileTimeToUInt64(ft); }

}  // namespace

CFreeBusyUpdate::CFreeBusyUpdate(CFreeBusySupport* support, std::string address)
    : owner_(support, true), support_(support), address_(std::move(address))
{
}

HRESULT CFreeBusyUpdate::Reset()
{
    // Clears only the collected blocks; the address stays.
    blocks_.clear();
    return S_OK;
}

HRESULT CFreeBusyUpdate::PublishFB(const mmconv::FBBlock_1* blocks, LONG count)
{
    // A count of 0 with no blocks is accepted and adds nothing.
    if (count < 0 || (count > 0 && !blocks))
        return TSRX_FAIL(E_INVALIDARG, "PublishFB needs its blocks");
    // Calls accumulate, so several PublishFB calls before SetFBRange are written together.
    blocks_.insert(blocks_.end(), blocks, blocks + count);
    return S_OK;
}

HRESULT CFreeBusyUpdate::SetFBRange(FILETIME start, FILETIME end)
{
    // A bare address is written as the calendar address it stands for.
    std::string organizer = address_;
    // For example, "u@h" becomes "mailto:u@h", while "mailto:u@h" already holds a ':' and stays as
    // it is; an empty address stays empty.
    if (!organizer.empty() && organizer.find(':') == std::string::npos)
        organizer = "mailto:" + organizer;
    // The writer keeps the first of overlapping blocks, so they go in by
    // start: blocks handed in out of order would otherwise be lost.
    std::stable_sort(blocks_.begin(), blocks_.end(),
                     [](const mmconv::FBBlock_1& a, const mmconv::FBBlock_1& b) {
                         return a.m_tmStart < b.m_tmStart;
                     });
    std::string text;
    HRESULT hr = mmconv::SaveFreeBusyData(organizer, Value(start), Value(end), blocks_.data(),
                                          static_cast<ULONG>(blocks_.size()),
                                          Value(platform::GetSystemTimeAsFileTime()), text);
    if (TSRX_FAILED(hr)) return hr;
    // The session is checked when the text is stored, so a Logoff after the update was created
    // fails here rather than at creation.
    CImapXP* session = support_->Session();
    if (!session)
        return TSRX_FAIL(MAPI_E_NOT_INITIALIZED, "the free/busy provider is not logged on");
    return PutWebFile(*session, kFreeBusyFileName, text);
}

HRESULT CFreeBusySupport::Logon(CImapXP* session)
{
    if (!session) return TSRX_FAIL(E_INVALIDARG, "Logon needs a session");
    // Only the pointer is kept; Logoff drops it.
    session_ = session;
    return S_OK;
}

HRESULT CFreeBusySupport::Logoff()
{
    session_ = nullptr;
    return S_OK;
}

HRESULT CFreeBusySupport::LoadOne(const std::string& address, mmconv::IFreeBusyData** data)
{
    if (!session_)
        return TSRX_FAIL(MAPI_E_NOT_INITIALIZED, "the free/busy provider is not logged on");
    // The address becomes a path segment: "u@h" is fetched as "~u@h/freebusy.vfb", so a '/' would
    // point somewhere else.
    if (address.empty() || address.find('/') != std::string::npos)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "not a user's address: \"" + address + "\"");
    std::string text;
    HRESULT hr = GetWebFile(*session_, "~" + address + "/" + kFreeBusyFileName, text);
    if (TSRX_FAILED(hr)) return hr;
    // An S_FALSE from GetWebFile means no text came back, which is reported as E_PENDING.
    if (hr == S_FALSE) return TSRX_FAIL(E_PENDING, "the server sent no free/busy text");
    mmconv::FreeBusyText parsed;
    if (TSRX_FAILED(hr = mmconv::GetFreeBusyData(text, parsed))) return hr;
    return mmconv::CreateFreeBusyData(std::move(parsed.blocks), parsed.rangeStart, parsed.rangeEnd,
                                      this, data);
}

HRESULT CFreeBusySupport::StartLoad(ULONG count, bool users, mmconv::IFreeBusyData** data,
                                    HRESULT* results)
{
    if (count == 0 || !users || !data || !results)
        return TSRX_FAIL(E_INVALIDARG, "LoadFreeBusyData needs users and room for answers");
    // Every slot gets a defined answer before the count is checked, so a request for several users
    // still leaves each one null and marked MAPI_E_NO_SUPPORT.
    for (ULONG i = 0; i < count; ++i) {
        data[i] = nullptr;
        results[i] = MAPI_E_NO_SUPPORT;
    }
    if (count != 1)
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "free/busy is served for one user at a time");
    return S_OK;
}

HRESULT CFreeBusySupport::LoadFreeBusyData(ULONG count, const std::string* addresses,
                                           mmconv::IFreeBusyData** data, HRESULT* results)
{
    HRESULT hr = StartLoad(count, addresses != nullptr, data, results);
    if (TSRX_FAILED(hr)) return hr;
    // A failed load goes into results[0]; the call itself still succeeds.
    results[0] = LoadOne(addresses[0], &data[0]);
    return S_OK;
}

HRESULT CFreeBusySupport::PublishFreeBusyData(ULONG count, const std::string* addresses,
                                              CFreeBusyUpdate** update)
{
    if (!update) return TSRX_FAIL(E_INVALIDARG, "PublishFreeBusyData needs an out pointer");
    *update = nullptr;
    if (count != 1 || !addresses)
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "free/busy is published for one user at a time");
    if (!session_)
        return TSRX_FAIL(MAPI_E_NOT_INITIALIZED, "the free/busy provider is not logged on");
    *update = new CFreeBusyUpdate(this, addresses[0]);
    return S_OK;
}

HRESULT CFreeBusySupport::AddressOf(const SBinary& entryId, std::string& address) const
{
    address.clear();
    if (!entryId.lpb || entryId.cb == 0)
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "an empty entry identifier names no user");
    host::OneOffEntry oneOff;
    // A one-off identifier is tried first; if it does not parse, the address book is asked.
    if (SUCCEEDED(host::ParseOneOffEntryId(entryId.lpb, entryId.cb, oneOff))) {
        if (oneOff.address.empty())
            return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "the one-off identifier holds no address");
        address = oneOff.address;
        return S_OK;
    }
    if (!addressBook_)
        return TSRX_FAIL(MAPI_E_UNKNOWN_ENTRYID, "no address book to look the user up in");
    HRESULT hr = addressBook_(entryId, address);
    if (TSRX_FAILED(hr)) return hr;
    if (address.empty())
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "the address book has no address for the user");
    return S_OK;
}

HRESULT CFreeBusySupport::LoadFreeBusyData(ULONG count, const SBinary* entryIds,
                                           mmconv::IFreeBusyData** data, HRESULT* results)
{
    HRESULT hr = StartLoad(count, entryIds != nullptr, data, results);
    if (TSRX_FAILED(hr)) return hr;
    std::string address;
    // A user who cannot be looked up fails alone, in the per-user result.
    if (TSRX_FAILED(results[0] = AddressOf(entryIds[0], address))) return S_OK;
    results[0] = LoadOne(address, &data[0]);
    return S_OK;
}

HRESULT CFreeBusySupport::PublishFreeBusyData(ULONG count, const SBinary* entryIds,
                                              CFreeBusyUpdate** update)
{
    if (!update) return TSRX_FAIL(E_INVALIDARG, "PublishFreeBusyData needs an out pointer");
    *update = nullptr;
    if (count != 1 || !entryIds)
        return TSRX_FAIL(MAPI_E_NO_SUPPORT, "free/busy is published for one user at a time");
    std::string address;
    HRESULT hr = AddressOf(entryIds[0], address);
    if (TSRX_FAILED(hr)) return hr;
    // Goes through the address overload, which also checks that a session is logged on.
    return PublishFreeBusyData(1, &address, update);
}

}  // namespace tsrx
