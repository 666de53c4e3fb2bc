#pragma once
// Table data objects and their views: rows keyed by an index column, views
// with their own columns, restriction, sort order, cursor and bookmarks,
// and row notifications to the views' advise sinks.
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
