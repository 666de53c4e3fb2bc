#pragma once
// A folder's hierarchy table: its child folders, or its whole subtree with
// each folder's depth below it.
#include <cstdint>
#include <vector>

#include "mapi/host/ComBase.h"
#include "mapi/tsrxp32/store/MsgStore.h"
#include "mapi/tsrxp32/tables/TableSource.h"

namespace tsrx {

class CFolderTableSource final : public CTableSource {
public:
    CFolderTableSource(CMsgStore* store, uint64_t folder, bool subtree)
        : store_(store, true), folder_(folder), subtree_(subtree)
    {
    }
    HRESULT LoadRows(const SPropTagArray& tags, const TableRowVisitor& each) override;
    HRESULT ReadRow(uint64_t id, const SPropTagArray& tags, const TableRowVisitor& each) override;
    std::vector<ULONG> AllColumns() const override;
    static std::vector<ULONG> DefaultColumns();

private:
    // How far below the table's folder id lies; false when it is not below.
    bool Depth(uint64_t id, ULONG& depth);

    host::ComPtr<CMsgStore> store_;
    uint64_t folder_;
    bool subtree_;
};

}  // namespace tsrx
