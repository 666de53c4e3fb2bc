/*
 * Declares the COM folder object the store hands out for one cache record, along with the flag
 * values its folder calls use. CFolder implements IMAPIFolder through host::CUnknown, and its
 * private constructor means every instance comes from Create, which takes the store, the record id
 * and the open flags. A folder keeps a reference to its store and answers property calls by
 * building its values into a chain and copying them into a property bag. Property changes for a
 * mailbox-backed folder go through ServerSetProps and Rename.
 */
#pragma once
// A folder of the store: a view on its cache record. Changes to a folder
// that mirrors a server mailbox are made on the server first.
#include <cstdint>

#include "mapi/host/ComBase.h"
#include "mapi/host/PropBag.h"
#include "mapi/tsrxp32/store/MsgStore.h"

namespace tsrx {

// Shares the value 0x1 with OPEN_IF_EXISTS, so the two can only be told apart by which call's
// flags word they are tested in.
constexpr ULONG CONVENIENT_DEPTH = 0x1;
constexpr ULONG OPEN_IF_EXISTS = 0x1;
// DEL_MESSAGES and DEL_FOLDERS are separate bits, 0x8 and 0x4, so a caller may pass both together
// as 0xC.
constexpr ULONG DEL_MESSAGES = 0x8;
constexpr ULONG DEL_FOLDERS = 0x4;
constexpr ULONG FOLDER_GENERIC_TYPE = 1;

// A thin view on one cache record: the object holds only the store, the record id and the open
// flags, so every answer is read from the store's cache when it is asked for.
class CFolder final : public host::CUnknown<CFolder, IMAPIFolder> {
public:
    // This is the only public way to get a folder. On success the new object is returned through
    // the out pointer.
    static HRESULT Create(CMsgStore* store, uint64_t id, ULONG flags, CFolder** folder);
    // IMAPIFolder derives from IMAPIContainer, which derives from IMAPIProp, so one interface
    // pointer to this object can serve a request for any of the three.
    static bool IsInterface(REFIID iid)
    {
        return iid == IID_IMAPIFolder || iid == IID_IMAPIContainer || iid == IID_IMAPIProp;
    }
    // The cache record id the folder was created for. It never changes after construction.
    uint64_t Id() const { return id_; }

    // IMAPIProp
    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT hResult, ULONG ulFlags,
                                           LPMAPIERROR* lppMAPIError) override;
    HRESULT STDMETHODCALLTYPE SaveChanges(ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags,
                                       ULONG* lpcValues, LPSPropValue* lppPropArray) override;
    HRESULT STDMETHODCALLTYPE GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
    HRESULT STDMETHODCALLTYPE OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions,
                                           ULONG ulFlags, LPUNKNOWN* lppUnk) override;
    HRESULT STDMETHODCALLTYPE SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                       LPSPropProblemArray* lppProblems) override;
    HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray lpPropTagArray,
                                          LPSPropProblemArray* lppProblems) override;
    HRESULT STDMETHODCALLTYPE CopyTo(ULONG ciidExclude, LPCIID rgiidExclude,
                                     LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                                     LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                     LPVOID lpDestObj, ULONG ulFlags,
                                     LPSPropProblemArray* lppProblems) override;
    HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                        LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                        LPVOID lpDestObj, ULONG ulFlags,
                                        LPSPropProblemArray* lppProblems) override;
    HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid,
                                              ULONG ulFlags, ULONG* lpcPropNames,
                                              LPMAPINAMEID** lpppPropNames) override;
    HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames,
                                              ULONG ulFlags, LPSPropTagArray* lppPropTags) override;
    // IMAPIContainer
    HRESULT STDMETHODCALLTYPE GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    HRESULT STDMETHODCALLTYPE GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                        ULONG ulFlags, ULONG* lpulObjType,
                                        LPUNKNOWN* lppUnk) override;
    HRESULT STDMETHODCALLTYPE SetSearchCriteria(LPSRestriction lpRestriction,
                                                LPENTRYLIST lpContainerList,
                                                ULONG ulSearchFlags) override;
    HRESULT STDMETHODCALLTYPE GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction,
                                                LPENTRYLIST* lppContainerList,
                                                ULONG* lpulSearchState) override;
    // IMAPIFolder
    HRESULT STDMETHODCALLTYPE CreateMessage(LPCIID lpInterface, ULONG ulFlags,
                                            LPMESSAGE* lppMessage) override;
    HRESULT STDMETHODCALLTYPE CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface,
                                           LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                                           LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam,
                                             LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName,
                                           LPTSTR lpszFolderComment, LPCIID lpInterface,
                                           ULONG ulFlags, LPMAPIFOLDER* lppFolder) override;
    HRESULT STDMETHODCALLTYPE CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                         LPVOID lpDestFolder, LPTSTR lpszNewFolderName,
                                         ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                         ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID,
                                           ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                           ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam,
                                           LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                                               ULONG* lpulMessageStatus) override;
    HRESULT STDMETHODCALLTYPE SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID,
                                               ULONG ulNewStatus, ULONG ulNewStatusMask,
                                               ULONG* lpulOldStatus) override;
    HRESULT STDMETHODCALLTYPE SaveContentsSort(LPSSortOrderSet lpSortCriteria,
                                               ULONG ulFlags) override;
    HRESULT STDMETHODCALLTYPE EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                          ULONG ulFlags) override;

private:
    // The base class is a friend so that it alone can reach the private constructor and
    // destructor. This keeps creation on Create and destruction on reference counting.
    friend class host::CUnknown<CFolder, IMAPIFolder>;
    CFolder(CMsgStore* store, uint64_t id, ULONG flags);
    ~CFolder() = default;
    // Fills values with the folder's properties. chain is taken by reference so the allocation
    // their data lives in comes back to the caller together with them.
    HRESULT Values(void*& chain, std::vector<SPropValue>& values);
    // The same values copied into a bag that answers property calls.
    HRESULT ValuesBag(host::CPropBag& bag);
    // The server commands a change of these properties needs.
    HRESULT ServerSetProps(const std::string& mailbox, ULONG count, const SPropValue* props);
    // Takes the mailbox the folder mirrors and the new name in UTF-16.
    HRESULT Rename(const std::string& mailbox, const std::u16string& name);

    // A counted reference to the owning store, which gives access to the cache and server this
    // folder's calls read from.
    host::ComPtr<CMsgStore> store_;
    // The cache record id passed to Create.
    uint64_t id_;
    // The open flags passed to Create, kept for calls made later on this object.
    ULONG flags_;
};

// The opener the store uses for folders; messages are not served here.
HRESULT OpenStoreObject(CMsgStore* store, uint64_t id, uint16_t type, LPCIID iid, ULONG flags,
                        LPUNKNOWN* object);

}  // namespace tsrx
