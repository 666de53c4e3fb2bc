/*
 * Declares the row source behind a folder's contents table. It holds a reference to the store and
 * the folder's id, and reports that its tables have categories and tell changes.
 */
#pragma once
// A folder's contents table: the messages cached for it.
#include <cstdint>
#include <vector>

#include "mapi/host/ComBase.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/tables/TableSource.h"

namespace tsrx {

class CContentsTableSource final : public CTableSource {
public:
    CContentsTableSource(CMsgStore* store, uint64_t folder) : store_(store, true), folder_(folder)
    {
    }
    HRESULT LoadRows(const SPropTagArray& tags, const TableRowVisitor& each) override;
    HRESULT ReadRow(uint64_t id, const SPropTagArray& tags, const TableRowVisitor& each) override;
    std::vector<ULONG> AllColumns() const override;
    bool HasCategories() const override { return true; }
    bool TellsChanges() const override { return true; }
    static std::vector<ULONG> DefaultColumns();

private:
    HRESULT Visit(uint64_t id, const TableRowVisitor& each);

    host::ComPtr<CMsgStore> store_;
    // The cache id of the folder whose message records are the rows.
    uint64_t folder_;
};

}  // namespace tsrx
