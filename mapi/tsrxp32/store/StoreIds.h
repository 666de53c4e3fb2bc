#pragma once
// Identifiers of the message store: the provider's UID, the store types it
// writes into profiles, folder and message entry identifiers, and the
// store's own entry identifier before MAPI wraps it.
#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx {

// The provider's identifier in store entry identifiers and its section.
constexpr MAPIUID kStoreProviderUid = {{0xC1, 0xE2, 0xE7, 0xFF, 0xF0, 0x16, 0x49, 0x00, 0x88, 0x81,
                                        0x16, 0x91, 0x3E, 0x74, 0x77, 0xC8}};
// PR_MDB_PROVIDER of a shared-folder store opened from its entry identifier.
constexpr MAPIUID kSharedStoreType = {{0x76, 0x97, 0xC4, 0x50, 0x07, 0x4D, 0x4B, 0x33, 0xAE, 0xDD,
                                       0x44, 0x82, 0x66, 0x93, 0x15, 0xE5}};
// The settings and service section of such a store.
constexpr MAPIUID kSharedStoreSection = {{0x71, 0x64, 0x42, 0x63, 0xCC, 0x77, 0x4F, 0xFF, 0x9B,
                                          0xBD, 0xB4, 0x20, 0x22, 0xC9, 0xD8, 0xEC}};
// The store type that replaces a PR_MDB_PROVIDER equal to the provider UID.
constexpr MAPIUID kPrivateStoreType = {{0x54, 0x94, 0xA1, 0xC0, 0x29, 0x7F, 0x10, 0x1B, 0xA5, 0x87,
                                        0x08, 0x00, 0x2B, 0x2A, 0x25, 0x17}};
// The provider UID of the store's built-in address entry identifiers.
constexpr MAPIUID kStoreAddressUid = {{0xDC, 0xA7, 0x40, 0xC8, 0xC0, 0x42, 0x10, 0x1A, 0xB4, 0xB9,
                                       0x08, 0x00, 0x2B, 0x2F, 0xE1, 0x82}};

constexpr size_t kObjectEntryIdSize = 32;
constexpr size_t kStoreIdPrefix = 20;  // flags and provider UID before the account name

// Profile properties of the store provider.
constexpr ULONG PR_TSRX_SETTINGS_SECTION2 = 0x3D150102;
constexpr ULONG PR_TSRX_DATA_FOLDER = 0x6610001E;
constexpr ULONG PR_TSRX_DEFERRED_ACTION = 0x661F0102;
constexpr ULONG PR_TSRX_INBOX_MARK = 0x66F50003;
constexpr ULONG PR_TSRX_USER_NAME = 0x661A001E;
constexpr ULONG PR_TSRX_661D = 0x661D000B;

inline std::string_view UidBytes(const MAPIUID& uid)
{
    return {reinterpret_cast<const char*>(uid.ab), sizeof uid.ab};
}

// 4 zero bytes, the store UID, 4 zero bytes, the object id little-endian.
std::string MakeObjectEntryId(const MAPIUID& store, uint64_t id);
// The object id of an entry identifier of this store; false for any other
// size or store.
bool ParseObjectEntryId(const MAPIUID& store, const void* data, size_t size, uint64_t& id);
// The 8-byte record key of an object.
std::string ObjectRecordKey(uint64_t id);

// The inner store entry identifier: 4 zero bytes, the provider UID, the
// account name with its terminator.
std::string MakeStoreEntryId(std::string_view account);
// The account named by a store entry identifier of this provider (a
// shared-folder store); false when it is none.
bool AccountFromStoreEntryId(const void* data, size_t size, std::string& account);

// The store's built-in address entry identifier of an SMTP address.
std::string MakeStoreAddressEntryId(std::string_view address);

// ANSI comparison without case, as account names compare.
bool SameAccount(std::string_view a, std::string_view b);

}  // namespace tsrx
