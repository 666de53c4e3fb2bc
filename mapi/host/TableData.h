#pragma once
// Table data objects and their views: rows keyed by an index column, views
// with their own columns, restriction, sort order, cursor and bookmarks,
// and row notifications to the views' advise sinks.
#include <memory>
#include <span>

#include "mapi/host/ComBase.h"

// MAPI's CreateTable: a dynamic table whose rows are keyed by the index
// column; columns is the default column set of its views.
SCODE CreateTable(LPCIID lpInterface, LPALLOCATEBUFFER lpAllocateBuffer,
                  LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, LPVOID lpvReserved,
                  ULONG ulTableType, ULONG ulPropTagIndexColumn,
                  LPSPropTagArray lpSPropTagArrayColumns, LPTABLEDATA* lppTableData);

constexpr ULONG TBL_ALL_COLUMNS = 0x00000001;

// Puts the given columns first in the view's column set, keeping the
// view's other columns after them.
HRESULT HrAddColumns(LPMAPITABLE lptbl, LPSPropTagArray lpproptagColumnsNew,
                     LPALLOCATEBUFFER lpAllocateBuffer, LPFREEBUFFER lpFreeBuffer);
// All rows of a table with the columns, restriction, sort order and row
// limit (0: no limit) given.
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                       LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet, LONG crowsMax,
                       LPSRowSet* lppRows);

namespace tsrx::host {

class CPropBag;

// A row of CreateBagTable: values of its own (its index among them), then
// the values of a property bag that must never change once shared.
struct BagRow {
    std::span<const SPropValue> own;
    std::shared_ptr<const CPropBag> bag;
};

// A dynamic table data object whose rows read their values from shared
// property bags instead of copying them: its views show the bags as they
// were when the table was made, however the objects change afterwards.
// leftOut names bag values that are not part of the rows (PT_UNSPECIFIED:
// of any type). The default columns are firstColumns, then every other tag
// of the rows in order of appearance.
HRESULT CreateBagTable(ULONG indexTag, std::span<const ULONG> firstColumns,
                       std::span<const ULONG> leftOut, std::span<const BagRow> rows,
                       LPTABLEDATA* data);

}  // namespace tsrx::host
