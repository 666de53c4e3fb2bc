/*
 * Serves the in-memory rows to the table engine, giving row i the id i + 1.
 */
#include "mapi/tsrxp32/store/RowsTableSource.h"

#include "mapi/Log.h"

namespace tsrx {

HRESULT CRowsTableSource::LoadRows(const SPropTagArray&, const TableRowVisitor& each)
{
    for (size_t i = 0; i < rows_.size(); ++i) {
        // A failing visitor ends the walk, and its result is returned.
        HRESULT hr = each(i + 1, rows_[i].props.get(), rows_[i].count);
        if (TSRX_FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CRowsTableSource::ReadRow(uint64_t id, const SPropTagArray&, const TableRowVisitor& each)
{
    // Id 0, and any id past the list, has no row.
    if (id == 0 || id > rows_.size()) return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such row");
    return each(id, rows_[id - 1].props.get(), rows_[id - 1].count);
}

}  // namespace tsrx
