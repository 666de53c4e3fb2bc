/*
 * Reads the busy times of a calendar folder from its contents table. NamedTags turns the
 * appointment's named properties into this store's property tags, which become the table's
 * columns. ReadItem turns one row into start, end, busy status, recurrence and time zone.
 * ReadCalendarBusyTimes pages through the table, hands each readable item to AppendItemBlocks to
 * expand it into blocks within the range, then flattens everything into one list. Items that
 * cannot be read or expanded are dropped, and the result turns to S_FALSE.
 */
#include "mapi/tsrxp32/freebusy/CalendarBusyTimes.h"

#include <array>
#include <cstdio>
#include <memory>

#include "core/ErrorText.h"
#include "mapi/Log.h"
#include "mapi/boundary/MapiGuids.h"
#include "mapi/boundary/MapiTags.h"
#include "mapi/host/ComBase.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/mmconv/FreeBusyCalendar.h"

namespace tsrx {

namespace {

using mmconv::CalendarItemTimes;

// Appointment start, end, busy status, recurrence blob, time-zone structure.
constexpr std::array<std::pair<LONG, ULONG>, 5> kNamed = {{{0x820D, PT_SYSTIME},
                                                           {0x820E, PT_SYSTIME},
                                                           {0x8205, PT_LONG},
                                                           {0x8216, PT_BINARY},
                                                           {0x8233, PT_BINARY}}};

// Fills tags in kNamed's order: each named identifier in the appointment set is mapped to a
// property identifier, and MAPI_CREATE lets the store create one that does not exist yet.
HRESULT NamedTags(IMsgStore* store, SizedSPropTagArray<kNamed.size()>& tags)
{
    // A local copy, because each MAPINAMEID takes a non-const pointer to the set.
    GUID set = PSETID_Appointment;
    std::array<MAPINAMEID, kNamed.size()> names{};
    std::array<LPMAPINAMEID, kNamed.size()> pointers{};
    for (size_t i = 0; i < kNamed.size(); ++i) {
        names[i].lpguid = &set;
        names[i].ulKind = MNID_ID;
        names[i].Kind.lID = kNamed[i].first;
        pointers[i] = &names[i];
    }
    LPSPropTagArray ids = nullptr;
    HRESULT hr = store->GetIDsFromNames(static_cast<ULONG>(kNamed.size()), pointers.data(),
                                        MAPI_CREATE, &ids);
    if (TSRX_FAILED(hr)) return hr;
    host::MapiPtr<SPropTagArray> owner(ids);
    // A count other than the five asked for would pair tags with the wrong kNamed entries, so the
    // lookup fails instead.
    if (!ids || ids->cValues != kNamed.size())
        return TSRX_FAIL(E_FAIL, "the appointment properties have no identifiers");
    tags.cValues = static_cast<ULONG>(kNamed.size());
    for (size_t i = 0; i < kNamed.size(); ++i)
        tags.aulPropTag[i] = PROP_TAG(kNamed[i].second, PROP_ID(ids->aulPropTag[i]));
    return S_OK;
}

// The times of one row; false when it states no start and end.
bool ReadItem(const SRow& row, const SizedSPropTagArray<kNamed.size()>& tags,
              CalendarItemTimes& item)
{
    const SPropValue* values = row.lpProps;
    auto has = [&](size_t i) {
        // A property an item lacks comes back under a different tag, so a column counts only when
        // its tag matches the requested one exactly.
        return i < row.cValues && values[i].ulPropTag == tags.aulPropTag[i];
    };
    auto fileTime = [&](size_t i) {
        // High and low halves joined into one 64-bit count; for example, high 1 and low 2 give
        // 0x100000002.
        return uint64_t(values[i].Value.ft.dwHighDateTime) << 32 | values[i].Value.ft.dwLowDateTime;
    };
    auto binary = [&](size_t i) {
        // Copies the bytes of an absent property as an empty string, so a single item has no
        // recurrence or time zone.
        return has(i) ? std::string(reinterpret_cast<const char*>(values[i].Value.bin.lpb),
                                    values[i].Value.bin.cb)
                      : std::string();
    };
    if (!has(0) || !has(1)) return false;
    item.start = fileTime(0);
    item.end = fileTime(1);
    // An item without a busy status shows as busy, as the mail client shows it.
    item.busyStatus = has(2) ? values[2].Value.l : mmconv::fbBusy;
    item.recurrence = binary(3);
    item.timeZone = binary(4);
    return true;
}

}  // namespace

HRESULT ReadCalendarBusyTimes(IMsgStore* store, IMAPIFolder* calendar, LONG from, LONG to,
                              std::vector<mmconv::FBBlock_1>& blocks)
{
    blocks.clear();
    SizedSPropTagArray<kNamed.size()> tags{};
    HRESULT hr = NamedTags(store, tags);
    if (TSRX_FAILED(hr)) return hr;
    // The contents table holds each item's cached times: no item needs
    // opening.
    host::ComPtr<IMAPITable> table;
    if (TSRX_FAILED(hr = calendar->GetContentsTable(0, table.Out()))) return hr;
    if (TSRX_FAILED(hr = table->SetColumns(tags.get(), 0))) return hr;
    std::vector<mmconv::FBBlock_1> all;
    bool skipped = false;
    for (;;) {
        LPSRowSet rows = nullptr;
        // Up to 100 rows per call; each call continues where the last one ended.
        if (TSRX_FAILED(hr = table->QueryRows(100, 0, &rows))) return hr;
        const ULONG got = rows->cRows;
        for (ULONG i = 0; i < got; ++i) {
            CalendarItemTimes item;
            if (!ReadItem(rows->aRow[i], tags, item)) {
                TSRX_LOG(LOG_CONVERTER, "a calendar item without start and end is left out");
                skipped = true;
            } else if (TSRX_FAILED(mmconv::AppendItemBlocks(item, from, to, all))) {
                skipped = true;
            }
        }
        FreeProws(rows);
        // The row set is freed before this check, so the final empty set is released too.
        if (got == 0) break;
    }
    blocks = mmconv::FlattenBlocks(std::move(all));
    // Blocks of the readable items are returned even when some items were dropped.
    return skipped ? S_FALSE : S_OK;
}

}  // namespace tsrx
