/*
 * An in-memory IMAPIFolder for tests. It keeps messages and subfolders in two maps keyed by
 * entry-identifier bytes, and keeps its own display name and entry identifier in a property bag.
 * Property calls go straight to the bag. GetContentsTable and GetHierarchyTable build a fresh
 * table of the map keys on each call, and OpenEntry, DeleteMessages and DeleteFolder look the same
 * bytes up again. One process-wide counter numbers every folder and every message, so an
 * identifier is unique across both maps. The remaining calls return MAPI_E_NO_SUPPORT, except
 * GetLastError and SaveChanges, which return S_OK.
 */
#pragma once
// A folder kept in memory, for tests of the support object's generic
// copies: messages and subfolders by entry identifier, properties in a bag.
#include <map>
#include <string>

#include "mapi/boundary/MapiTags.h"
#include "mapi/host/Message.h"
#include "mapi/host/PropBag.h"
#include "mapi/host/TableData.h"

namespace tsrx::test {

class CMemoryFolder final : public host::CUnknown<CMemoryFolder, IMAPIFolder> {
public:
    // The identifier is "F" plus the next counter value, so the first folder in a process gets
    // "F1". It goes into the bag as PR_ENTRYID with the string's bytes and length and no
    // terminator, and OpenEntry and DeleteFolder later compare entry ids against exactly these
    // bytes.
    explicit CMemoryFolder(std::string name) : id_("F" + std::to_string(++Counter()))
    {
        SPropValue v[2] = {{PR_DISPLAY_NAME, 0, {}}, {PR_ENTRYID, 0, {}}};
        v[0].Value.lpszA = name.data();
        v[1].Value.bin =
            SBinary{static_cast<ULONG>(id_.size()), reinterpret_cast<BYTE*>(id_.data())};
        bag_.Put(v[0]);
        bag_.Put(v[1]);
    }
    // Returns true only for the folder, container and property interface ids.
    static bool IsInterface(REFIID iid)
    {
        return iid == IID_IMAPIFolder || iid == IID_IMAPIContainer || iid == IID_IMAPIProp;
    }

    const std::string& Id() const { return id_; }
    // Messages by entry-identifier string. CreateMessage files each new one under "M" plus the
    // counter, and since the map is public it can also be filled directly.
    std::map<std::string, host::ComPtr<IMessage>> messages;
    // Subfolders by the same kind of key. CreateFolder files each new folder under its Id, and
    // Table reads a folder's display name from here.
    std::map<std::string, host::ComPtr<CMemoryFolder>> folders;

    HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray t, ULONG f, ULONG* c,
                                       LPSPropValue* v) override
    {
        return bag_.GetProps(t, f, c, v);
    }
    HRESULT STDMETHODCALLTYPE GetPropList(ULONG f, LPSPropTagArray* t) override
    {
        return bag_.GetPropList(f, t);
    }
    HRESULT STDMETHODCALLTYPE OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override
    {
        return bag_.SetProps(c, v, p);
    }
    HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override
    {
        return bag_.DeleteProps(t, p);
    }
    HRESULT STDMETHODCALLTYPE CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS,
                                     LPCIID, LPVOID, ULONG, LPSPropProblemArray*) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                                        ULONG, LPSPropProblemArray*) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*,
                                              LPMAPINAMEID**) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG,
                                              LPSPropTagArray*) override
    {
        return MAPI_E_NO_SUPPORT;
    }

    // Each message row gets an empty display name, because Table takes names only from folders.
    HRESULT STDMETHODCALLTYPE GetContentsTable(ULONG, LPMAPITABLE* table) override
    {
        std::vector<std::string> ids;
        for (auto& [id, m] : messages)
            ids.push_back(id);
        return Table(ids, table);
    }
    HRESULT STDMETHODCALLTYPE GetHierarchyTable(ULONG, LPMAPITABLE* table) override
    {
        std::vector<std::string> ids;
        for (auto& [id, f] : folders)
            ids.push_back(id);
        return Table(ids, table);
    }
    HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cb, LPENTRYID id, LPCIID, ULONG, ULONG* type,
                                        LPUNKNOWN* out) override
    {
        // The entry id's cb bytes become the key as they are, so only an id holding exactly a
        // stored key's bytes matches. Messages are searched before folders, and the object type is
        // written only on a match.
        std::string key(reinterpret_cast<const char*>(id), cb);
        if (auto m = messages.find(key); m != messages.end()) {
            *type = MAPI_MESSAGE;
            return m->second->QueryInterface(IID_IMessage, reinterpret_cast<void**>(out));
        }
        if (auto f = folders.find(key); f != folders.end()) {
            *type = MAPI_FOLDER;
            return f->second->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(out));
        }
        return MAPI_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*,
                                                ULONG*) override
    {
        return MAPI_E_NO_SUPPORT;
    }

    // The message is recorded only when creation succeeds, under "M" plus the shared counter:
    // after one folder "F1", the next message is "M2". The map keeps a ComPtr to the message while
    // *message goes back to the caller.
    HRESULT STDMETHODCALLTYPE CreateMessage(LPCIID, ULONG, LPMESSAGE* message) override
    {
        HRESULT hr = host::CreateMemoryMessage(nullptr, message);
        if (SUCCEEDED(hr))
            messages["M" + std::to_string(++Counter())] = host::ComPtr<IMessage>(*message, true);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CopyMessages(LPENTRYLIST, LPCIID, LPVOID, ULONG_PTR, LPMAPIPROGRESS,
                                           ULONG) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE DeleteMessages(LPENTRYLIST list, ULONG_PTR, LPMAPIPROGRESS,
                                             ULONG) override
    {
        // Each listed id is erased if present, ids not in the map are skipped, and the result is
        // S_OK whatever was found.
        for (ULONG i = 0; i < list->cValues; ++i)
            messages.erase(
                std::string(reinterpret_cast<const char*>(list->lpbin[i].lpb), list->lpbin[i].cb));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateFolder(ULONG, LPTSTR name, LPTSTR, LPCIID, ULONG,
                                           LPMAPIFOLDER* folder) override
    {
        // The new folder is held by made, shared into the map under its Id, then detached to the
        // caller, so it stays listed after the caller releases it.
        host::ComPtr<CMemoryFolder> made =
            host::ComPtr<CMemoryFolder>::Attach(new CMemoryFolder(name));
        folders[made->Id()] = made;
        *folder = made.Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyFolder(ULONG, LPENTRYID, LPCIID, LPVOID, LPTSTR, ULONG_PTR,
                                         LPMAPIPROGRESS, ULONG) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE DeleteFolder(ULONG cb, LPENTRYID id, ULONG_PTR, LPMAPIPROGRESS,
                                           ULONG) override
    {
        // For a map, erase returns 0 or 1 removed keys, which picks MAPI_E_NOT_FOUND or S_OK.
        return folders.erase(std::string(reinterpret_cast<const char*>(id), cb)) ? S_OK
                                                                                 : MAPI_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE SetReadFlags(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG*) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG, ULONG*) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE SaveContentsSort(LPSSortOrderSet, ULONG) override
    {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG) override
    {
        return MAPI_E_NO_SUPPORT;
    }

private:
    friend class host::CUnknown<CMemoryFolder, IMAPIFolder>;
    // Private, so only the CUnknown base named as a friend can destroy the object; instances are
    // made with new and reached through ComPtr.
    ~CMemoryFolder() = default;
    // One counter for the whole process, shared by folders and messages and never reset, so
    // identifiers keep growing across tests in the same run.
    static int& Counter()
    {
        static int counter = 0;
        return counter;
    }
    // A table of PR_ENTRYID and PR_DISPLAY_NAME rows.
    HRESULT Table(const std::vector<std::string>& ids, LPMAPITABLE* table)
    {
        // PR_ENTRYID is the index column, so each key gives one row.
        SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_DISPLAY_NAME}};
        host::ComPtr<ITableData> data;
        HRESULT hr = CreateTable(nullptr, nullptr, nullptr, nullptr, nullptr, TBLTYPE_DYNAMIC,
                                 PR_ENTRYID, columns.get(), data.Out());
        // Once a step fails, hr keeps that failure: later rows are skipped and no view is made.
        for (const std::string& id : ids) {
            // Names come only from subfolders; a message key gets an empty string.
            std::string name = folders.count(id) ? NameOf(*folders[id].Get()) : std::string();
            SPropValue row[2] = {{PR_ENTRYID, 0, {}}, {PR_DISPLAY_NAME, 0, {}}};
            row[0].Value.bin = SBinary{static_cast<ULONG>(id.size()),
                                       reinterpret_cast<BYTE*>(const_cast<char*>(id.data()))};
            row[1].Value.lpszA = name.data();
            SRow r{0, 2, row};
            if (SUCCEEDED(hr)) hr = data->HrModifyRow(&r);
        }
        return SUCCEEDED(hr) ? data->HrGetView(nullptr, nullptr, 0, table) : hr;
    }
    // Returns an empty string when the folder's bag holds no PR_DISPLAY_NAME.
    static std::string NameOf(CMemoryFolder& folder)
    {
        const SPropValue* v = folder.bag_.Find(PR_DISPLAY_NAME);
        return v ? v->Value.lpszA : "";
    }
    std::string id_;
    // Holds the name and entry id set in the constructor plus anything set through SetProps;
    // GetProps, GetPropList, DeleteProps and NameOf all go through it.
    host::CPropBag bag_;
};

}  // namespace tsrx::test
