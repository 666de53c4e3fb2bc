#pragma once
// A table source over a fixed list of rows held in memory: the store-level
// lists (receive folders) shown through the table engine. Row n's object
// id is n + 1.
#include <vector>

#include "mapi/tsrxp32/store/StoreCache.h"
#include "mapi/tsrxp32/tables/TableSource.h"

namespace tsrx {

class CRowsTableSource final : public CTableSource {
public:
    CRowsTableSource(CachedRows rows, std::vector<ULONG> columns)
        : rows_(std::move(rows)), columns_(std::move(columns))
    {
    }
    HRESULT LoadRows(const SPropTagArray& tags, const TableRowVisitor& each) override;
    HRESULT ReadRow(uint64_t id, const SPropTagArray& tags, const TableRowVisitor& each) override;
    std::vector<ULONG> AllColumns() const override { return columns_; }
    // Store-level lists may be grouped for inspection like any table.
    bool HasCategories() const override { return true; }

private:
    CachedRows rows_;
    std::vector<ULONG> columns_;
};

}  // namespace tsrx
