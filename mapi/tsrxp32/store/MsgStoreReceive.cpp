// Receive folders: one row per message class in a table kept in the cache.
#include <cstring>

#include "mapi/Log.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/PropUtil.h"
#include "mapi/host/Utf16.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/store/RowsTableSource.h"
#include "mapi/tsrxp32/store/StoreIds.h"
#include "mapi/tsrxp32/tables/Table.h"

namespace tsrx {

namespace {

// A row with no message class, or a null one, reads as the empty class, which is the default
// receive folder.
std::string ClassOf(const PropArray& row)
{
    const SPropValue* cls = row.Find(PR_MESSAGE_CLASS);
    return cls && cls->Value.lpszA ? cls->Value.lpszA : "";
}

// A null class gives the empty string. With MAPI_UNICODE the pointer holds UTF-16 text, which is
// converted to ANSI so that rows and lookups always compare narrow strings.
std::string ClassArgument(LPTSTR text, ULONG flags)
{
    if (!text) return {};
    if (flags & MAPI_UNICODE) return host::WideToAnsi(reinterpret_cast<const char16_t*>(text));
    return text;
}

}  // namespace

// Reads the table from the cache once; later calls use the rows in memory, and only a failed save
// makes the next call read the file again.
HRESULT CMsgStore::LoadReceiveFolders()
{
    if (receiveLoaded_) return S_OK;
    uint64_t stamp = 0;
    HRESULT hr = cache_.LoadTable(cache_.Header().receiveTable, receive_, stamp);
    if (TSRX_FAILED(hr)) return hr;
    receiveLoaded_ = true;
    return S_OK;
}

// Writes every row back as the whole table; the stamp the save returns is not kept.
HRESULT CMsgStore::SaveReceiveFolders()
{
    std::vector<const PropArray*> rows;
    for (const PropArray& row : receive_)
        rows.push_back(&row);
    uint64_t stamp = 0;
    HRESULT hr = cache_.SaveTable(cache_.Header().receiveTable, rows, stamp);
    if (TSRX_FAILED(hr)) receiveLoaded_ = false;  // read it again rather than trust memory
    return hr;
}

HRESULT CMsgStore::SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                    LPENTRYID lpEntryID)
{
    uint64_t id = 0;
    // The entry identifier must parse as an object of this store's UID; the object id it yields
    // becomes the row's record key.
    if (!lpEntryID || !ParseObjectEntryId(Uid(), lpEntryID, cbEntryID, id))
        return TSRX_FAIL(MAPI_E_INVALID_ENTRYID, "a receive folder needs a folder of this store");
    std::string cls = ClassArgument(lpszMessageClass, ulFlags);
    std::string entry(reinterpret_cast<const char*>(lpEntryID), cbEntryID);
    std::string key = ObjectRecordKey(id);
    // The values point at local copies of the class, the entry identifier and the key; the
    // duplicate copies them into one buffer that the row owns.
    SPropValue values[3] = {};
    values[0].ulPropTag = PR_MESSAGE_CLASS;
    values[0].Value.lpszA = cls.data();
    values[1].ulPropTag = PR_ENTRYID;
    values[1].Value.bin = SBinary{cbEntryID, reinterpret_cast<BYTE*>(entry.data())};
    values[2].ulPropTag = PR_RECORD_KEY;
    values[2].Value.bin = SBinary{8, reinterpret_cast<BYTE*>(key.data())};
    LPSPropValue copy = nullptr;
    HRESULT hr = ScDupPropset(3, values, MAPIAllocateBuffer, &copy);
    if (TSRX_FAILED(hr)) return hr;
    PropArray row;
    row.props.reset(copy);
    row.count = 3;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (TSRX_FAILED(hr = LoadReceiveFolders())) return hr;
    // Only the first row whose class matches under SameAccount is replaced. Setting the same
    // folder again returns S_OK without saving, and a class with no row is appended.
    bool replaced = false;
    for (PropArray& old : receive_)
        if (SameAccount(ClassOf(old), cls)) {
            const SPropValue* same = old.Find(PR_ENTRYID);
            if (same && same->Value.bin.cb == cbEntryID &&
                std::memcmp(same->Value.bin.lpb, lpEntryID, cbEntryID) == 0)
                return S_OK;  // nothing to write
            old = std::move(row);
            replaced = true;
            break;
        }
    if (!replaced) receive_.push_back(std::move(row));
    return SaveReceiveFolders();
}

HRESULT CMsgStore::GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                    LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass)
{
    if (!lpcbEntryID || !lppEntryID)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lpcbEntryID = 0;
    *lppEntryID = nullptr;
    if (lppszExplicitClass) *lppszExplicitClass = nullptr;
    std::string cls = ClassArgument(lpszMessageClass, ulFlags);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    HRESULT hr = LoadReceiveFolders();
    if (TSRX_FAILED(hr)) return hr;
    // "IPM.Note.X" falls back to "IPM.Note", then "IPM", then the default.
    for (;;) {
        for (const PropArray& row : receive_) {
            if (!SameAccount(ClassOf(row), cls)) continue;
            const SPropValue* entry = row.Find(PR_ENTRYID);
            // A matching row without PR_ENTRYID is skipped, so a later row of the same class can
            // still answer.
            if (!entry) continue;
            BYTE* id = nullptr;
            // The returned entry identifier is a fresh copy, separate from the cached row.
            if (TSRX_FAILED(hr = host::MapiAlloc(entry->Value.bin.cb, nullptr, &id))) return hr;
            std::memcpy(id, entry->Value.bin.lpb, entry->Value.bin.cb);
            if (lppszExplicitClass) {
                std::string matched = ClassOf(row);
                // The explicit class is the stored row's class, not the argument, returned in the
                // caller's character width; for "IPM" the wide copy is 8 bytes including the
                // terminator.
                if (ulFlags & MAPI_UNICODE) {
                    std::u16string wide = host::AnsiToWide(matched);
                    char16_t* out = nullptr;
                    hr = host::MapiAlloc((wide.size() + 1) * 2, nullptr, &out);
                    if (SUCCEEDED(hr)) std::memcpy(out, wide.c_str(), (wide.size() + 1) * 2);
                    *lppszExplicitClass = reinterpret_cast<LPTSTR>(out);
                } else {
                    char* out = nullptr;
                    hr = host::MapiAlloc(matched.size() + 1, nullptr, &out);
                    if (SUCCEEDED(hr)) std::memcpy(out, matched.c_str(), matched.size() + 1);
                    *lppszExplicitClass = out;
                }
                // If the class copy fails, the identifier already copied is freed and both outputs
                // are left empty, with the class pointer null.
                if (TSRX_FAILED(hr)) {
                    MAPIFreeBuffer(id);
                    return hr;
                }
            }
            *lpcbEntryID = entry->Value.bin.cb;
            *lppEntryID = reinterpret_cast<LPENTRYID>(id);
            return S_OK;
        }
        // After a miss, the last dotted part is dropped. "IPM" has no dot, so it becomes the empty
        // class, which gets one pass before the loop stops.
        if (cls.empty()) break;
        size_t dot = cls.rfind('.');
        cls = dot == std::string::npos ? std::string() : cls.substr(0, dot);
    }
    return TSRX_FAIL(MAPI_E_NOT_FOUND, "no receive folder for the message class");
}

HRESULT CMsgStore::GetReceiveFolderTable(ULONG, LPMAPITABLE* lppTable)
{
    if (!lppTable) return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "invalid parameter");
    *lppTable = nullptr;
    // The rows are duplicated under the lock, so the returned table holds its own copy and does
    // not see later SetReceiveFolder changes; the table itself is built after the lock is
    // released.
    CachedRows rows;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        HRESULT hr = LoadReceiveFolders();
        if (TSRX_FAILED(hr)) return hr;
        for (const PropArray& row : receive_) {
            LPSPropValue copy = nullptr;
            hr = ScDupPropset(static_cast<int>(row.count), row.props.get(), MAPIAllocateBuffer,
                              &copy);
            if (TSRX_FAILED(hr)) return hr;
            PropArray dup;
            dup.props.reset(copy);
            dup.count = row.count;
            rows.push_back(std::move(dup));
        }
    }
    // The table exposes exactly the three columns that SetReceiveFolder writes into each row.
    std::vector<ULONG> columns = {PR_MESSAGE_CLASS, PR_ENTRYID, PR_RECORD_KEY};
    auto source = std::make_shared<CRowsTableSource>(std::move(rows), columns);
    CTable* table = nullptr;
    HRESULT hr = CTable::Create(source, columns, &table);
    if (TSRX_FAILED(hr)) return hr;
    *lppTable = table;
    return S_OK;
}

}  // namespace tsrx
