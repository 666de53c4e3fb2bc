/*
 * Builds and parses the byte layouts of the store's identifiers. Object entry identifiers and
 * record keys carry the 64-bit object id low byte first; the store entry identifier carries the
 * account name after a 20-byte prefix; the address entry identifier carries an SMTP address. The
 * parsers check the size and the UID before they read any field.
 */
#include "mapi/tsrxp32/store/StoreIds.h"

#include <cstring>

#include "mapi/host/PropUtil.h"

namespace tsrx {

std::string MakeObjectEntryId(const MAPIUID& store, uint64_t id)
{
    // The result is 4 zero bytes, 16 UID bytes and 4 zero bytes, then 8 id bytes: 32 in all, equal
    // to kObjectEntryIdSize. For id 0x0102, offsets 24 and 25 hold 02 and 01, and offsets 26 to 31
    // hold zeros.
    std::string out(4, '\0');
    out.append(UidBytes(store));
    out.append(4, '\0');
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(id >> (8 * i)));
    return out;
}

bool ParseObjectEntryId(const MAPIUID& store, const void* data, size_t size, uint64_t& id)
{
    const auto* p = static_cast<const uint8_t*>(data);
    // The size must be exactly 32, and the UID at offset 4 must match this store.
    if (!p || size != kObjectEntryIdSize || std::memcmp(p + 4, store.ab, 16) != 0) return false;
    id = 0;
    // Reading from offset 31 down to offset 24 and shifting left rebuilds the little-endian id
    // written by MakeObjectEntryId.
    for (int i = 7; i >= 0; --i)
        id = id << 8 | p[24 + i];
    return true;
}

std::string ObjectRecordKey(uint64_t id)
{
    std::string out;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(id >> (8 * i)));
    return out;
}

std::string MakeStoreEntryId(std::string_view account)
{
    // The 4 flag bytes and the 16 UID bytes make up the 20 bytes of kStoreIdPrefix, so the name
    // starts where AccountFromStoreEntryId looks for it.
    std::string out(4, '\0');
    out.append(UidBytes(kStoreProviderUid));
    out.append(account);
    out.push_back('\0');
    return out;
}

bool AccountFromStoreEntryId(const void* data, size_t size, std::string& account)
{
    const auto* p = static_cast<const char*>(data);
    // The size must exceed the prefix, so at least one name byte exists.
    if (!p || size <= kStoreIdPrefix || std::memcmp(p + 4, kStoreProviderUid.ab, 16) != 0)
        return false;
    // The name ends at its terminator, or at the end of a identifier that
    // lacks one: never read beyond the bytes given.
    const char* name = p + kStoreIdPrefix;
    size_t room = size - kStoreIdPrefix;
    const void* end = std::memchr(name, 0, room);
    account.assign(name, end ? static_cast<const char*>(end) - name : room);
    // An identifier whose first name byte is the terminator yields false.
    return !account.empty();
}

std::string MakeStoreAddressEntryId(std::string_view address)
{
    std::string out(4, '\0');
    out.append(UidBytes(kStoreAddressUid));
    // These are 8 fixed bytes after the UID: a 1, then seven zeros.
    const uint8_t tail[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    out.append(reinterpret_cast<const char*>(tail), sizeof tail);
    out.append(address);
    out.push_back('\0');
    return out;
}

bool SameAccount(std::string_view a, std::string_view b)
{
    // Strings of different lengths never match. Strings of equal length are compared byte by byte
    // after folding.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (host::FoldNarrow(a[i]) != host::FoldNarrow(b[i])) return false;
    return true;
}

}  // namespace tsrx
