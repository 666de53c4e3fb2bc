#pragma once
// The free/busy data of one user as the mail client reads it: the data
// object and the cursor over its blocks, in the interfaces' method order.
#include <vector>

#include "mapi/boundary/MapiGuids.h"
#include "mapi/boundary/MapiInterfaces.h"
#include "mapi/mmconv/FreeBusyText.h"

namespace tsrx::mmconv {

// Our own numbers; a Windows build takes the mail client's.
inline constexpr IID IID_IEnumFBBlock = MakeOleGuid(0x00067064);
inline constexpr IID IID_IFreeBusyData = MakeOleGuid(0x00067066);

class IEnumFBBlock : public IUnknown {
public:
    // Up to `count` blocks that meet the restriction, clipped to it;
    // S_FALSE when fewer came.
    virtual HRESULT STDMETHODCALLTYPE Next(LONG count, FBBlock_1* blocks, LONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(LONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumFBBlock** clone) = 0;
    virtual HRESULT STDMETHODCALLTYPE Restrict(FILETIME start, FILETIME end) = 0;
    TSRX_INTERFACE_END(IEnumFBBlock)
};

class IFreeBusyData : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE PlaceHolder1(LPVOID) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumBlocks(IEnumFBBlock** blocks, FILETIME start,
                                                 FILETIME end) = 0;
    virtual HRESULT STDMETHODCALLTYPE PlaceHolder2(LPVOID) = 0;
    virtual HRESULT STDMETHODCALLTYPE PlaceHolder3(LPVOID) = 0;
    virtual HRESULT STDMETHODCALLTYPE PlaceHolder4(LPVOID) = 0;
    virtual HRESULT STDMETHODCALLTYPE PlaceHolder5(LPVOID) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFBRange(LONG start, LONG end) = 0;
    virtual HRESULT STDMETHODCALLTYPE PlaceHolder6(LPVOID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFBPublishRange(LONG* start, LONG* end) = 0;
    TSRX_INTERFACE_END(IFreeBusyData)
};

// A data object over the blocks (sorted by start) and their range; `owner`
// (may be null) is held as long as the object lives.
HRESULT CreateFreeBusyData(std::vector<FBBlock_1> blocks, LONG rangeStart, LONG rangeEnd,
                           IUnknown* owner, IFreeBusyData** data);

}  // namespace tsrx::mmconv
