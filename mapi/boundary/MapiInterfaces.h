/*
 * Declares MAPI's and COM's interfaces as pure abstract classes, plus the pointer aliases, opaque
 * structs and callback types their signatures name. Every interface descends from IUnknown, and
 * each derived interface appends its own methods after its base's. A method's slot index is
 * therefore its base's slot count plus its position. For example, IMAPIFolder has 3 + 11 + 5 + 11
 * = 30 slots. Adding, removing or reordering any declaration shifts every later slot in that
 * interface and in all interfaces derived from it.
 */
#pragma once
// MAPI's interfaces as abstract classes, each method in MAPI's slot order
// after QueryInterface, AddRef and Release, so that a Windows build could
// hand our objects to the real subsystem. Destructors are protected and
// non-virtual: objects die through Release, and the vtable holds nothing
// but MAPI's slots.
#include "mapi/boundary/MapiTypes.h"

// The calling convention of interface methods: __stdcall on 32-bit
// Windows, nothing here.
#define STDMETHODCALLTYPE
// Every method goes through this macro, so the calling-convention token is set in one place. A
// method declared without it would differ from the others wherever STDMETHODCALLTYPE is not empty.
#define TSRX_METHOD(type) virtual type STDMETHODCALLTYPE
// Ends each interface with a protected, defaulted, non-virtual destructor. Deleting through an
// interface pointer then fails to compile outside derived classes. The macro also leaves access at
// protected, so anything written after it in the class is protected.
#define TSRX_INTERFACE_END(name)                                                                   \
protected:                                                                                         \
    ~name() = default;

// These forward declarations let interfaces name one another before their definitions. For
// example, IMAPIStatus appears in IXPLogon's signature and IMessage in IMsgStore's. IAddrBook and
// IStorage are used in this file only through pointers, so they are never defined here.
class IUnknown;
class IStream;
class IMAPIProp;
class IMAPITable;
class IMAPIAdviseSink;
class IMAPIProgress;
class IMessage;
class IAttach;
class IMAPIFolder;
class IMsgStore;
class IProfSect;
class IMAPIStatus;
class IMAPISupport;
class IMSLogon;
class IXPLogon;
class IABLogon;
class IMalloc;
class IAddrBook;
class IStorage;
using LPUNKNOWN = IUnknown*;
using LPSTREAM = IStream*;
using LPMAPIPROP = IMAPIProp*;
using LPMAPITABLE = IMAPITable*;
using LPMAPIADVISESINK = IMAPIAdviseSink*;
using LPMAPIPROGRESS = IMAPIProgress*;
using LPMESSAGE = IMessage*;
using LPATTACH = IAttach*;
using LPMAPIFOLDER = IMAPIFolder*;
using LPMDB = IMsgStore*;
using LPPROFSECT = IProfSect*;
using LPMAPISTATUS = IMAPIStatus*;
using LPMAPISUP = IMAPISupport*;
using LPMSLOGON = IMSLogon*;
using LPXPLOGON = IXPLogon*;
using LPABLOGON = IABLogon*;
using LPMALLOC = IMalloc*;
using LPADRBOOK = IAddrBook*;
using LPSTORAGE = IStorage*;

// Slots 0 to 2 of every interface. A QueryInterface for an IID the object does not serve returns
// E_NOINTERFACE, which is also MAPI_E_INTERFACE_NOT_SUPPORTED. COM's rule is then to store null in
// *ppv. The counts returned by AddRef and Release are for diagnostics only.
class IUnknown {
public:
    TSRX_METHOD(HRESULT) QueryInterface(REFIID riid, void** ppv) = 0;
    TSRX_METHOD(ULONG) AddRef() = 0;
    TSRX_METHOD(ULONG) Release() = 0;
    TSRX_INTERFACE_END(IUnknown)
};

// The allocator interface: six methods after IUnknown, 9 slots. DidAlloc returns an int rather
// than an HRESULT; COM's convention is 1 for yes, 0 for no and -1 for unknown.
class IMalloc : public IUnknown {
public:
    TSRX_METHOD(void*) Alloc(SIZE_T cb) = 0;
    TSRX_METHOD(void*) Realloc(void* pv, SIZE_T cb) = 0;
    TSRX_METHOD(void) Free(void* pv) = 0;
    TSRX_METHOD(SIZE_T) GetSize(void* pv) = 0;
    TSRX_METHOD(int) DidAlloc(void* pv) = 0;
    TSRX_METHOD(void) HeapMinimize() = 0;
    TSRX_INTERFACE_END(IMalloc)
};

// COM's class object: the module hands one out per class it serves.
class IClassFactory : public IUnknown {
public:
    // A non-null pUnkOuter asks for aggregation. A class that cannot aggregate answers
    // CLASS_E_NOAGGREGATION, which shares its value with MAPI_E_VERSION. Under COM,
    // LockServer(TRUE) and LockServer(FALSE) come in pairs.
    TSRX_METHOD(HRESULT) CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObject) = 0;
    TSRX_METHOD(HRESULT) LockServer(BOOL fLock) = 0;
    TSRX_INTERFACE_END(IClassFactory)
};

class ISequentialStream : public IUnknown {
public:
    // The byte counts actually moved come back through pcbRead and pcbWritten and can be smaller
    // than cb. Because both share one base, an IStream passes wherever an ISequentialStream is
    // expected.
    TSRX_METHOD(HRESULT) Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    TSRX_METHOD(HRESULT) Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
    TSRX_INTERFACE_END(ISequentialStream)
};

class IStream : public ISequentialStream {
public:
    // dlibMove is a signed LARGE_INTEGER, so a negative move relative to dwOrigin goes backward.
    // The new absolute position, when wanted, comes back through plibNewPosition as an unsigned
    // value.
    TSRX_METHOD(HRESULT)
    Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
    TSRX_METHOD(HRESULT) SetSize(ULARGE_INTEGER libNewSize) = 0;
    TSRX_METHOD(HRESULT)
    CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
           ULARGE_INTEGER* pcbWritten) = 0;
    TSRX_METHOD(HRESULT) Commit(DWORD grfCommitFlags) = 0;
    TSRX_METHOD(HRESULT) Revert() = 0;
    TSRX_METHOD(HRESULT)
    LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    TSRX_METHOD(HRESULT)
    UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    // Stat fills a caller-owned STATSTG. grfStatFlag chooses whether a name is allocated into it.
    TSRX_METHOD(HRESULT) Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
    TSRX_METHOD(HRESULT) Clone(IStream** ppstm) = 0;
    TSRX_INTERFACE_END(IStream)
};

class IMAPIAdviseSink : public IUnknown {
public:
    // This is the only method in the file that returns a ULONG instead of an HRESULT. HRESULT
    // success and failure tests do not apply to its result.
    TSRX_METHOD(ULONG) OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) = 0;
    TSRX_INTERFACE_END(IMAPIAdviseSink)
};

class IMAPIProgress : public IUnknown {
public:
    // Progress reports ulValue on a scale whose limits SetLimits changes. SetLimits takes each
    // limit as a pointer, and GetMin, GetMax and GetFlags read the limits back one at a time.
    TSRX_METHOD(HRESULT) Progress(ULONG ulValue, ULONG ulCount, ULONG ulTotal) = 0;
    TSRX_METHOD(HRESULT) GetFlags(ULONG* lpulFlags) = 0;
    TSRX_METHOD(HRESULT) GetMax(ULONG* lpulMax) = 0;
    TSRX_METHOD(HRESULT) GetMin(ULONG* lpulMin) = 0;
    TSRX_METHOD(HRESULT) SetLimits(ULONG* lpulMin, ULONG* lpulMax, ULONG* lpulFlags) = 0;
    TSRX_INTERFACE_END(IMAPIProgress)
};

// Eleven methods follow IUnknown's three, so GetLastError is slot 3 and GetIDsFromNames slot 13.
// IMessage, IMAPIContainer, IMsgStore and IMAPIStatus all continue from slot 14.
class IMAPIProp : public IUnknown {
public:
    TSRX_METHOD(HRESULT)
    GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    TSRX_METHOD(HRESULT) SaveChanges(ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
             LPSPropValue* lppPropArray) = 0;
    TSRX_METHOD(HRESULT) GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) = 0;
    TSRX_METHOD(HRESULT)
    OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                 LPUNKNOWN* lppUnk) = 0;
    TSRX_METHOD(HRESULT)
    SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) = 0;
    TSRX_METHOD(HRESULT)
    DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) = 0;
    TSRX_METHOD(HRESULT)
    CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
           ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
           ULONG ulFlags, LPSPropProblemArray* lppProblems) = 0;
    TSRX_METHOD(HRESULT)
    CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
              LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
              LPSPropProblemArray* lppProblems) = 0;
    // GetNamesFromIDs takes the tag array by pointer-to-pointer, so it can read the array and also
    // hand one back. GetIDsFromNames only writes its tag array.
    TSRX_METHOD(HRESULT)
    GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                    ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) = 0;
    TSRX_METHOD(HRESULT)
    GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                    LPSPropTagArray* lppPropTags) = 0;
    TSRX_INTERFACE_END(IMAPIProp)
};

// Adds no methods, so its vtable is IMAPIProp's 14 slots and only its IID sets it apart. No
// public: comes before the macro, but public inheritance keeps every inherited method public.
class IProfSect : public IMAPIProp {
    TSRX_INTERFACE_END(IProfSect)
};

// Like IProfSect: same 14 slots, told apart only by its IID.
class IMailUser : public IMAPIProp {
    TSRX_INTERFACE_END(IMailUser)
};

// Same shape again. An attachment is opened through IMessage::OpenAttach or CreateAttach below.
class IAttach : public IMAPIProp {
    TSRX_INTERFACE_END(IAttach)
};

// Twenty-three methods follow IUnknown, 26 slots in all, and SetCollapseState is slot 25. This
// interface does not derive from IMAPIProp. Its GetLastError happens to sit in slot 3 like
// IMAPIProp's, but every later slot differs.
class IMAPITable : public IUnknown {
public:
    TSRX_METHOD(HRESULT)
    GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    TSRX_METHOD(HRESULT)
    Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) = 0;
    TSRX_METHOD(HRESULT) Unadvise(ULONG ulConnection) = 0;
    TSRX_METHOD(HRESULT) GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) = 0;
    TSRX_METHOD(HRESULT) SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) = 0;
    TSRX_METHOD(HRESULT) GetRowCount(ULONG ulFlags, ULONG* lpulCount) = 0;
    // The row count is signed, so a negative lRowCount moves backward from bkOrigin. lplRowsSought
    // is a LONG* that reports the signed distance actually moved.
    TSRX_METHOD(HRESULT) SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) = 0;
    TSRX_METHOD(HRESULT) SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) = 0;
    TSRX_METHOD(HRESULT)
    QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) = 0;
    TSRX_METHOD(HRESULT)
    FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) Restrict(LPSRestriction lpRestriction, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) CreateBookmark(BOOKMARK* lpbkPosition) = 0;
    TSRX_METHOD(HRESULT) FreeBookmark(BOOKMARK bkPosition) = 0;
    TSRX_METHOD(HRESULT) SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) QuerySortOrder(LPSSortOrderSet* lppSortCriteria) = 0;
    // lRowCount is a signed LONG, as in SeekRow, so a negative count reads backward from the
    // current position.
    TSRX_METHOD(HRESULT) QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) = 0;
    TSRX_METHOD(HRESULT) Abort() = 0;
    // Category rows are named by their instance-key bytes (count plus pointer), not by row
    // position. The same key form is passed to CollapseRow and GetCollapseState.
    TSRX_METHOD(HRESULT)
    ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount, ULONG ulFlags,
              LPSRowSet* lppRows, ULONG* lpulMoreRows) = 0;
    TSRX_METHOD(HRESULT)
    CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags, ULONG* lpulRowCount) = 0;
    TSRX_METHOD(HRESULT)
    WaitForCompletion(ULONG ulFlags, ULONG ulTimeout, ULONG* lpulTableStatus) = 0;
    TSRX_METHOD(HRESULT)
    GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey,
                     ULONG* lpcbCollapseState, LPBYTE* lppbCollapseState) = 0;
    // This takes back a byte block of the kind GetCollapseState hands out through
    // lppbCollapseState, and returns a bookmark through lpbkLocation.
    TSRX_METHOD(HRESULT)
    SetCollapseState(ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState,
                     BOOKMARK* lpbkLocation) = 0;
    TSRX_INTERFACE_END(IMAPITable)
};

// Eight methods follow IMAPIProp's 14 slots, so GetAttachmentTable is slot 14 and SetReadFlag slot
// 21, for 22 slots in all.
class IMessage : public IMAPIProp {
public:
    TSRX_METHOD(HRESULT) GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    TSRX_METHOD(HRESULT)
    OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) = 0;
    TSRX_METHOD(HRESULT)
    CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum,
                 LPATTACH* lppAttach) = 0;
    TSRX_METHOD(HRESULT)
    DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                 ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    TSRX_METHOD(HRESULT) ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) = 0;
    TSRX_METHOD(HRESULT) SubmitMessage(ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) SetReadFlag(ULONG ulFlags) = 0;
    TSRX_INTERFACE_END(IMessage)
};

// Five methods follow IMAPIProp, in slots 14 to 18. OpenEntry here has the same parameter list as
// the OpenEntry of IMsgStore, IMSLogon, IABLogon and IMAPISupport, but a different slot in each.
class IMAPIContainer : public IMAPIProp {
public:
    TSRX_METHOD(HRESULT) GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    TSRX_METHOD(HRESULT) GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    TSRX_METHOD(HRESULT)
    OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
              ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    TSRX_METHOD(HRESULT)
    SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                      ULONG ulSearchFlags) = 0;
    TSRX_METHOD(HRESULT)
    GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction, LPENTRYLIST* lppContainerList,
                      ULONG* lpulSearchState) = 0;
    TSRX_INTERFACE_END(IMAPIContainer)
};

// Eleven more methods follow IMAPIContainer's 19 slots, so CreateMessage is slot 19 and
// EmptyFolder slot 29. IMAPIFolder has 30 slots.
class IMAPIFolder : public IMAPIContainer {
public:
    TSRX_METHOD(HRESULT)
    CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) = 0;
    TSRX_METHOD(HRESULT)
    CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder,
                 ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                   ULONG ulFlags) = 0;
    // Folder names and comments are LPTSTR, so their character width follows MapiTypes' definition
    // of that alias, as do the other LPTSTR parameters in this file.
    TSRX_METHOD(HRESULT)
    CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment,
                 LPCIID lpInterface, ULONG ulFlags, LPMAPIFOLDER* lppFolder) = 0;
    TSRX_METHOD(HRESULT)
    CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
               LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
               ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam,
                 LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                 ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                     ULONG* lpulMessageStatus) = 0;
    // The status change is given as a value plus a mask. The previous status comes back through
    // lpulOldStatus.
    TSRX_METHOD(HRESULT)
    SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus, ULONG ulNewStatusMask,
                     ULONG* lpulOldStatus) = 0;
    TSRX_METHOD(HRESULT) SaveContentsSort(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    TSRX_INTERFACE_END(IMAPIFolder)
};

// Thirteen methods follow IMAPIProp, so Advise is slot 14 and NotifyNewMail slot 26, for 27 slots.
// IMsgStore is not a container: it has its own OpenEntry at slot 17, not at IMAPIContainer's slot
// 16.
class IMsgStore : public IMAPIProp {
public:
    TSRX_METHOD(HRESULT)
    Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
           ULONG* lpulConnection) = 0;
    TSRX_METHOD(HRESULT) Unadvise(ULONG ulConnection) = 0;
    TSRX_METHOD(HRESULT)
    CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                    ULONG ulFlags, ULONG* lpulResult) = 0;
    TSRX_METHOD(HRESULT)
    OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
              ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    TSRX_METHOD(HRESULT)
    SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                     LPENTRYID lpEntryID) = 0;
    TSRX_METHOD(HRESULT)
    GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                     LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) = 0;
    TSRX_METHOD(HRESULT) GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    TSRX_METHOD(HRESULT) StoreLogoff(ULONG* lpulFlags) = 0;
    TSRX_METHOD(HRESULT) AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    TSRX_METHOD(HRESULT) SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) = 0;
    TSRX_METHOD(HRESULT) FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
    TSRX_METHOD(HRESULT) NotifyNewMail(LPNOTIFICATION lpNotification) = 0;
    TSRX_INTERFACE_END(IMsgStore)
};

// Four methods follow IMAPIProp, 18 slots in all. FlushQueues has the same parameters as
// IXPLogon::FlushQueues.
class IMAPIStatus : public IMAPIProp {
public:
    TSRX_METHOD(HRESULT) ValidateState(ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) SettingsDialog(ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) ChangePassword(LPTSTR lpOldPass, LPTSTR lpNewPass, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    FlushQueues(ULONG_PTR ulUIParam, ULONG cbTargetTransport, LPENTRYID lpTargetTransport,
                ULONG ulFlags) = 0;
    TSRX_INTERFACE_END(IMAPIStatus)
};

// Options of a transport's RegisterOptions; kept opaque here.
struct OPTIONDATA;
using LPOPTIONDATA = OPTIONDATA*;
// OPTIONDATA and ADRPARM are incomplete types. Code including this header can pass pointers to
// them, but sizeof or member access will not compile.
struct ADRPARM;
using LPADRPARM = ADRPARM*;
using DISMISSMODELESS = void(ULONG_PTR ulUIParam, LPVOID lpvContext);
using LPFNDISMISS = DISMISSMODELESS*;
using BUTTONCALLBACK = SCODE(ULONG_PTR ulUIParam, LPVOID lpvContext, ULONG cbEntryID,
                             LPENTRYID lpSelection, ULONG ulFlags);
using LPFNBUTTON = BUTTONCALLBACK*;

// Forty-one methods follow IUnknown directly, 44 slots in all, the most of any interface here. The
// order runs from GetLastError in slot 3 to GetSvcConfigSupportObj in slot 43. Since this is not
// an IMAPIProp, only slot 3 lines up with property objects.
class IMAPISupport : public IUnknown {
public:
    TSRX_METHOD(HRESULT)
    GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    // This hands out three allocator function pointers through out parameters. Their types come
    // from MapiTypes.
    TSRX_METHOD(HRESULT)
    GetMemAllocRoutines(LPALLOCATEBUFFER* lpAllocateBuffer, LPALLOCATEMORE* lpAllocateMore,
                        LPFREEBUFFER* lpFreeBuffer) = 0;
    TSRX_METHOD(HRESULT)
    Subscribe(LPNOTIFKEY lpKey, ULONG ulEventMask, ULONG ulFlags, LPMAPIADVISESINK lpAdviseSink,
              ULONG* lpulConnection) = 0;
    TSRX_METHOD(HRESULT) Unsubscribe(ULONG ulConnection) = 0;
    // The notification array goes in with its count. lpulFlags is a pointer, so the call can pass
    // flags back as well as take them.
    TSRX_METHOD(HRESULT)
    Notify(LPNOTIFKEY lpKey, ULONG cNotification, LPNOTIFICATION lpNotifications,
           ULONG* lpulFlags) = 0;
    TSRX_METHOD(HRESULT)
    ModifyStatusRow(ULONG cValues, LPSPropValue lpColumnVals, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    OpenProfileSection(LPMAPIUID lpUid, ULONG ulFlags, LPPROFSECT* lppProfileObj) = 0;
    TSRX_METHOD(HRESULT)
    RegisterPreprocessor(LPMAPIUID lpMuid, LPTSTR lpszAdrType, LPTSTR lpszDLLName,
                         LPSTR lpszPreprocess, LPSTR lpszRemovePreprocessInfo, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) NewUID(LPMAPIUID lpMuid) = 0;
    TSRX_METHOD(HRESULT)
    MakeInvalid(ULONG ulFlags, LPVOID lpObject, ULONG ulRefCount, ULONG cMethods) = 0;
    TSRX_METHOD(HRESULT) SpoolerYield(ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) SpoolerNotify(ULONG ulFlags, LPVOID lpvData) = 0;
    TSRX_METHOD(HRESULT)
    CreateOneOff(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress, ULONG ulFlags,
                 ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
    TSRX_METHOD(HRESULT) SetProviderUID(LPMAPIUID lpProviderID, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    CompareEntryIDs(ULONG cbEntry1, LPENTRYID lpEntry1, ULONG cbEntry2, LPENTRYID lpEntry2,
                    ULONG ulCompareFlags, ULONG* lpulResult) = 0;
    TSRX_METHOD(HRESULT)
    OpenTemplateID(ULONG cbTemplateID, LPENTRYID lpTemplateID, ULONG ulTemplateFlags,
                   LPMAPIPROP lpMAPIPropData, LPCIID lpInterface, LPMAPIPROP* lppMAPIPropNew,
                   LPMAPIPROP lpMAPIPropSibling) = 0;
    TSRX_METHOD(HRESULT)
    OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulOpenFlags,
              ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    TSRX_METHOD(HRESULT) GetOneOffTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    // Address and Details take the window parameter as ULONG_PTR*, while NewEntry and
    // DoConfigPropsheet take it by value. The pointer lets the callee write a handle back.
    TSRX_METHOD(HRESULT)
    Address(ULONG_PTR* lpulUIParam, LPADRPARM lpAdrParms, LPADRLIST* lppAdrList) = 0;
    TSRX_METHOD(HRESULT)
    Details(ULONG_PTR* lpulUIParam, LPFNDISMISS lpfnDismiss, LPVOID lpvDismissContext,
            ULONG cbEntryID, LPENTRYID lpEntryID, LPFNBUTTON lpfButtonCallback,
            LPVOID lpvButtonContext, LPTSTR lpszButtonText, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    NewEntry(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cbEIDContainer, LPENTRYID lpEIDContainer,
             ULONG cbEIDNewEntryTpl, LPENTRYID lpEIDNewEntryTpl, ULONG* lpcbEIDNewEntry,
             LPENTRYID* lppEIDNewEntry) = 0;
    TSRX_METHOD(HRESULT)
    DoConfigPropsheet(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszTitle,
                      LPMAPITABLE lpDisplayTable, LPMAPIPROP lpCOnfigData, ULONG ulTopPage) = 0;
    TSRX_METHOD(HRESULT)
    CopyMessages(LPCIID lpSrcInterface, LPVOID lpSrcFolder, LPENTRYLIST lpMsgList,
                 LPCIID lpDestInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                 LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    CopyFolder(LPCIID lpSrcInterface, LPVOID lpSrcFolder, ULONG cbEntryID, LPENTRYID lpEntryID,
               LPCIID lpDestInterface, LPVOID lpDestFolder, LPTSTR lpszNewFolderName,
               ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    DoCopyTo(LPCIID lpSrcInterface, LPVOID lpSrcObj, ULONG ciidExclude, LPCIID rgiidExclude,
             LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
             LPCIID lpDestInterface, LPVOID lpDestObj, ULONG ulFlags,
             LPSPropProblemArray* lppProblems) = 0;
    TSRX_METHOD(HRESULT)
    DoCopyProps(LPCIID lpSrcInterface, LPVOID lpSrcObj, LPSPropTagArray lpIncludeProps,
                ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpDestInterface,
                LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) = 0;
    TSRX_METHOD(HRESULT)
    DoProgressDialog(ULONG_PTR ulUIParam, ULONG ulFlags, LPMAPIPROGRESS* lppProgressObj) = 0;
    TSRX_METHOD(HRESULT)
    ReadReceipt(ULONG ulFlags, LPMESSAGE lpReadMessage, LPMESSAGE* lppEmptyMessage) = 0;
    TSRX_METHOD(HRESULT) PrepareSubmit(LPMESSAGE lpMessage, ULONG* lpulFlags) = 0;
    TSRX_METHOD(HRESULT) ExpandRecips(LPMESSAGE lpMessage, ULONG* lpulFlags) = 0;
    TSRX_METHOD(HRESULT) UpdatePAB(ULONG ulFlags, LPMESSAGE lpMessage) = 0;
    TSRX_METHOD(HRESULT) DoSentMail(ULONG ulFlags, LPMESSAGE lpMessage) = 0;
    TSRX_METHOD(HRESULT)
    OpenAddressBook(LPCIID lpInterface, ULONG ulFlags, LPADRBOOK* lppAdrBook) = 0;
    TSRX_METHOD(HRESULT) Preprocess(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
    TSRX_METHOD(HRESULT) CompleteMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
    TSRX_METHOD(HRESULT) StoreLogoffTransports(ULONG* lpulFlags) = 0;
    TSRX_METHOD(HRESULT) StatusRecips(LPMESSAGE lpMessage, LPADRLIST lpRecipList) = 0;
    TSRX_METHOD(HRESULT)
    WrapStoreEntryID(ULONG cbOrigEntry, LPENTRYID lpOrigEntry, ULONG* lpcbWrappedEntry,
                     LPENTRYID* lppWrappedEntry) = 0;
    TSRX_METHOD(HRESULT) ModifyProfile(ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    IStorageFromStream(LPUNKNOWN lpUnkIn, LPCIID lpInterface, ULONG ulFlags,
                       LPSTORAGE* lppStorageOut) = 0;
    // This is the last slot, 43. It returns another IMAPISupport through a pointer-to-pointer, so
    // the result uses this same interface.
    TSRX_METHOD(HRESULT) GetSvcConfigSupportObj(ULONG ulFlags, IMAPISupport** lppSvcSupport) = 0;
    TSRX_INTERFACE_END(IMAPISupport)
};

// Seven methods follow IUnknown, 10 slots. Logoff takes ULONG* here but IABLogon::Logoff takes a
// plain ULONG, so an implementation copied between the two will not override the slot.
class IMSLogon : public IUnknown {
public:
    TSRX_METHOD(HRESULT)
    GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    TSRX_METHOD(HRESULT) Logoff(ULONG* lpulFlags) = 0;
    TSRX_METHOD(HRESULT)
    OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
              ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    TSRX_METHOD(HRESULT)
    CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                    ULONG ulFlags, ULONG* lpulResult) = 0;
    TSRX_METHOD(HRESULT)
    Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
           ULONG* lpulConnection) = 0;
    TSRX_METHOD(HRESULT) Unadvise(ULONG ulConnection) = 0;
    // OpenStatusEntry returns its object as LPVOID* here, but as LPMAPISTATUS* in IXPLogon and
    // IABLogon.
    TSRX_METHOD(HRESULT)
    OpenStatusEntry(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType, LPVOID* lppEntry) = 0;
    TSRX_INTERFACE_END(IMSLogon)
};

// Shutdown, then two logon forms, then CompareStoreIDs: 7 slots.
class IMSProvider : public IUnknown {
public:
    TSRX_METHOD(HRESULT) Shutdown(ULONG* lpulFlags) = 0;
    // Logon hands spool security out through lpcbSpoolSecurity and lppbSpoolSecurity. SpoolerLogon
    // takes those bytes in by value. Both return their logon object and store through the last two
    // pointers.
    TSRX_METHOD(HRESULT)
    Logon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName, ULONG cbEntryID,
          LPENTRYID lpEntryID, ULONG ulFlags, LPCIID lpInterface, ULONG* lpcbSpoolSecurity,
          LPBYTE* lppbSpoolSecurity, LPMAPIERROR* lppMAPIError, LPMSLOGON* lppMSLogon,
          LPMDB* lppMDB) = 0;
    TSRX_METHOD(HRESULT)
    SpoolerLogon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName, ULONG cbEntryID,
                 LPENTRYID lpEntryID, ULONG ulFlags, LPCIID lpInterface, ULONG cbSpoolSecurity,
                 LPBYTE lpbSpoolSecurity, LPMAPIERROR* lppMAPIError, LPMSLOGON* lppMSLogon,
                 LPMDB* lppMDB) = 0;
    TSRX_METHOD(HRESULT)
    CompareStoreIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                    ULONG ulFlags, ULONG* lpulResult) = 0;
    TSRX_INTERFACE_END(IMSProvider)
};

// Thirteen methods follow IUnknown, 16 slots. The order is MAPI's, not grouped by purpose:
// StartMessage sits after Poll and far from SubmitMessage and EndMessage.
class IXPLogon : public IUnknown {
public:
    // Two counted arrays come back, one of address-type strings and one of MAPIUID pointers, each
    // with its own count.
    TSRX_METHOD(HRESULT)
    AddressTypes(ULONG* lpulFlags, ULONG* lpcAdrType, LPTSTR** lpppszAdrTypeArray,
                 ULONG* lpcMAPIUID, LPMAPIUID** lpppUIDArray) = 0;
    TSRX_METHOD(HRESULT)
    RegisterOptions(ULONG* lpulFlags, ULONG* lpcOptions, LPOPTIONDATA* lppOptions) = 0;
    TSRX_METHOD(HRESULT) TransportNotify(ULONG* lpulFlags, LPVOID* lppvData) = 0;
    TSRX_METHOD(HRESULT) Idle(ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) TransportLogoff(ULONG ulFlags) = 0;
    // SubmitMessage and StartMessage each give back a ULONG message reference through lpulMsgRef.
    // EndMessage takes such a reference by value.
    TSRX_METHOD(HRESULT)
    SubmitMessage(ULONG ulFlags, LPMESSAGE lpMessage, ULONG* lpulMsgRef,
                  ULONG_PTR* lpulReturnParm) = 0;
    TSRX_METHOD(HRESULT) EndMessage(ULONG ulMsgRef, ULONG* lpulFlags) = 0;
    TSRX_METHOD(HRESULT) Poll(ULONG* lpulIncoming) = 0;
    TSRX_METHOD(HRESULT)
    StartMessage(ULONG ulFlags, LPMESSAGE lpMessage, ULONG* lpulMsgRef) = 0;
    TSRX_METHOD(HRESULT)
    OpenStatusEntry(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPMAPISTATUS* lppEntry) = 0;
    TSRX_METHOD(HRESULT) ValidateState(ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    FlushQueues(ULONG_PTR ulUIParam, ULONG cbTargetTransport, LPENTRYID lpTargetTransport,
                ULONG ulFlags) = 0;
    TSRX_INTERFACE_END(IXPLogon)
};

// Shutdown and TransportLogon after IUnknown, 5 slots. This is the transport counterpart of
// IMSProvider and IABProvider.
class IXPProvider : public IUnknown {
public:
    TSRX_METHOD(HRESULT) Shutdown(ULONG* lpulFlags) = 0;
    TSRX_METHOD(HRESULT)
    TransportLogon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName,
                   ULONG* lpulFlags, LPMAPIERROR* lppMAPIError, LPXPLOGON* lppXPLogon) = 0;
    TSRX_INTERFACE_END(IXPProvider)
};

// Eleven methods follow IUnknown, 14 slots. Unlike IMSLogon, this adds OpenTemplateID,
// GetOneOffTable and PrepareRecips after OpenStatusEntry.
class IABLogon : public IUnknown {
public:
    TSRX_METHOD(HRESULT)
    GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    TSRX_METHOD(HRESULT) Logoff(ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
              ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    TSRX_METHOD(HRESULT)
    CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                    ULONG ulFlags, ULONG* lpulResult) = 0;
    TSRX_METHOD(HRESULT)
    Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
           ULONG* lpulConnection) = 0;
    TSRX_METHOD(HRESULT) Unadvise(ULONG ulConnection) = 0;
    TSRX_METHOD(HRESULT)
    OpenStatusEntry(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPMAPISTATUS* lppEntry) = 0;
    TSRX_METHOD(HRESULT)
    OpenTemplateID(ULONG cbTemplateID, LPENTRYID lpTemplateID, ULONG ulTemplateFlags,
                   LPMAPIPROP lpMAPIPropData, LPCIID lpInterface, LPMAPIPROP* lppMAPIPropNew,
                   LPMAPIPROP lpMAPIPropSibling) = 0;
    TSRX_METHOD(HRESULT) GetOneOffTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    TSRX_METHOD(HRESULT)
    PrepareRecips(ULONG ulFlags, LPSPropTagArray lpPropTagArray, LPADRLIST lpRecipList) = 0;
    TSRX_INTERFACE_END(IABLogon)
};

// Shutdown, then Logon, 5 slots. Its Logon has no entry id or interface parameters, unlike
// IMSProvider::Logon.
class IABProvider : public IUnknown {
public:
    TSRX_METHOD(HRESULT) Shutdown(ULONG* lpulFlags) = 0;
    TSRX_METHOD(HRESULT)
    Logon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName, ULONG ulFlags,
          ULONG* lpulpcbSecurity, LPBYTE* lppbSecurity, LPMAPIERROR* lppMAPIError,
          LPABLOGON* lppABLogon) = 0;
    TSRX_INTERFACE_END(IABProvider)
};

// Four methods follow IMAPIContainer's 19 slots, 23 in all. An IABContainer can therefore stand
// wherever an IMAPIContainer is expected.
class IABContainer : public IMAPIContainer {
public:
    TSRX_METHOD(HRESULT)
    CreateEntry(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags,
                LPMAPIPROP* lppMAPIPropEntry) = 0;
    TSRX_METHOD(HRESULT)
    CopyEntries(LPENTRYLIST lpEntries, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT) DeleteEntries(LPENTRYLIST lpEntries, ULONG ulFlags) = 0;
    TSRX_METHOD(HRESULT)
    ResolveNames(LPSPropTagArray lpPropTagArray, ULONG ulFlags, LPADRLIST lpAdrList,
                 LPFlagList lpFlagList) = 0;
    TSRX_INTERFACE_END(IABContainer)
};

// Called when a view of a table data object is released.
class ITableData;
using CALLERRELEASE = void(ULONG ulCallerData, ITableData* lpTblData, LPMAPITABLE lpVue);

// Nine methods follow IUnknown, 12 slots. HrGetView takes a CALLERRELEASE pointer with a ULONG of
// caller data. The callback's type gives that same ULONG back along with the table data and the
// view.
class ITableData : public IUnknown {
public:
    TSRX_METHOD(HRESULT)
    HrGetView(LPSSortOrderSet lpSSortOrderSet, CALLERRELEASE* lpfCallerRelease, ULONG ulCallerData,
              LPMAPITABLE* lppMAPITable) = 0;
    TSRX_METHOD(HRESULT) HrModifyRow(LPSRow lpSRow) = 0;
    TSRX_METHOD(HRESULT) HrDeleteRow(LPSPropValue lpSPropValue) = 0;
    TSRX_METHOD(HRESULT)
    HrQueryRow(LPSPropValue lpsPropValue, LPSRow* lppSRow, ULONG* lpuliRow) = 0;
    TSRX_METHOD(HRESULT) HrEnumRow(ULONG ulRowNumber, LPSRow* lppSRow) = 0;
    TSRX_METHOD(HRESULT) HrNotify(ULONG ulFlags, ULONG cValues, LPSPropValue lpSPropValue) = 0;
    TSRX_METHOD(HRESULT) HrInsertRow(ULONG uliRow, LPSRow lpSRow) = 0;
    TSRX_METHOD(HRESULT) HrModifyRows(ULONG ulFlags, LPSRowSet lpSRowSet) = 0;
    // The deleted-row count comes back through a ULONG*.
    TSRX_METHOD(HRESULT)
    HrDeleteRows(ULONG ulFlags, LPSRowSet lprowsetToDelete, ULONG* cRowsDeleted) = 0;
    TSRX_INTERFACE_END(ITableData)
};
using LPTABLEDATA = ITableData*;

// This is a row entry: a flag word from the ROW_ constants and a counted array of property values.
// Its size is asserted below.
struct ROWENTRY {
    ULONG ulRowFlags;
    ULONG cValues;
    LPSPropValue rgPropVals;
};
// This is a counted list whose array is declared with one element. A list of n entries needs 8 +
// 16n bytes, so three entries take 56. Indexing past aEntries[0] relies on having allocated that
// much.
struct ROWLIST {
    ULONG cEntries;
    ROWENTRY aEntries[1];
};
using LPROWLIST = ROWLIST*;
// ROW_EMPTY is 0x5, the ADD and REMOVE bits together. A test such as flags & ROW_ADD is also true
// for ROW_EMPTY, so compare the whole value to tell them apart.
constexpr ULONG ROW_ADD = 0x1;
constexpr ULONG ROW_MODIFY = 0x2;
constexpr ULONG ROW_REMOVE = 0x4;
constexpr ULONG ROW_EMPTY = ROW_ADD | ROW_REMOVE;
// With a 4-byte ULONG and 8-byte pointers, ROWENTRY is 4 + 4 + 8 = 16 bytes. ROWLIST is cEntries,
// 4 bytes of padding and one entry: 24 bytes. Any build where those sizes differ stops here
// instead of producing a different layout.
static_assert(sizeof(ROWENTRY) == 16 && sizeof(ROWLIST) == 24);

// Three methods follow IUnknown, 6 slots. GetTable returns the rows as an IMAPITable, and
// ModifyTable takes a ROWLIST of changes.
class IExchangeModifyTable : public IUnknown {
public:
    TSRX_METHOD(HRESULT)
    GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    TSRX_METHOD(HRESULT) GetTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    TSRX_METHOD(HRESULT) ModifyTable(ULONG ulFlags, LPROWLIST lpMods) = 0;
    TSRX_INTERFACE_END(IExchangeModifyTable)
};
