#pragma once
// What a table's rows come from: the objects of a folder, the recipients or
// attachments of a message, a store-level list. The table asks for the
// columns it sorts, categorises and restricts on when it loads its rows; the
// caller's columns it asks for with them when the source tells it of every
// change, and otherwise when rows are read.
#include <cstdint>
#include <functional>
#include <vector>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx {

// One object's properties; the array is valid during the call only and may
// lack properties the object does not have.
using TableRowVisitor = std::function<HRESULT(uint64_t id, const SPropValue* props, ULONG count)>;

class CTableSource {
public:
    virtual ~CTableSource() = default;
    // Calls each once per object, in any order, with at least tags.
    virtual HRESULT LoadRows(const SPropTagArray& tags, const TableRowVisitor& each) = 0;
    // One object (a row read, or added or changed while the table is open);
    // MAPI_E_NOT_FOUND when it is gone.
    virtual HRESULT ReadRow(uint64_t id, const SPropTagArray& tags,
                            const TableRowVisitor& each) = 0;
    // RES_SUBRESTRICTION: whether any recipient (PR_MESSAGE_RECIPIENTS) or
    // attachment (PR_MESSAGE_ATTACHMENTS) of the object satisfies res.
    virtual HRESULT TestSubObject(uint64_t id, ULONG subObject, const SRestriction& res,
                                  bool& match);
    // The columns QueryColumns names with TBL_ALL_COLUMNS.
    virtual std::vector<ULONG> AllColumns() const = 0;
    // Whether the rows may be grouped into categories (a folder's contents).
    virtual bool HasCategories() const { return false; }
    // Whether the table hears of every change of an object it shows
    // (through ObjectChanged and ObjectDeleted), so that it may keep the
    // values it shows instead of reading each row's object when shown.
    virtual bool TellsChanges() const { return false; }
};

}  // namespace tsrx
