#pragma once
// The store's records in its cache file. Every object (the store itself,
// folders, messages, the store's tables) is one stream of the database:
// the stream's type is the object's type, its owner field the parent
// object, and its bytes the object's property block. The store record's
// longer header holds the ids of the root folder, the tables and the
// catalogue, the store UID and the settings record; the catalogue lists
// every object with its parent and type, so children are found without
// reading every record. Entries of deleted objects are reused by later
// ones, so the catalogue does not grow with churn.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mapi/boundary/MapiTypes.h"
#include "mapi/host/MapiAlloc.h"
#include "mapi/tsrxp32/cache/StreamDatabase.h"
#include "mapi/tsrxp32/store/CatalogueIndex.h"

namespace tsrx {

enum StoreObjectType : uint16_t {
    kStoreRecordType = 1,
    kFolderRecordType = 3,
    kMessageRecordType = 5,
    kReceiveTableType = 0x8000,
    kNamedTableType = 0x8001,
    kCatalogueType = 0x8002,
};

constexpr size_t kSettingsRecordSize = 80;

// The fields of the store record's header that belong to the store.
struct StoreHeader {
    uint64_t rootFolder = 0;
    uint64_t receiveTable = 0;
    uint64_t namedTable = 0;
    uint64_t catalogue = 0;
    MAPIUID uid{};
    uint8_t settings[kSettingsRecordSize] = {};
};

// A property array in one MAPI allocation chain.
struct PropArray {
    host::MapiPtr<SPropValue> props;
    ULONG count = 0;
    const SPropValue* Find(ULONG tag) const;
};

// One row of a table kept in the cache.
using CachedRows = std::vector<PropArray>;

// The block that a property array is stored as: total size, count, the
// array with pointers made offsets from its start, then its data.
HRESULT EncodePropBlock(ULONG count, const SPropValue* props, std::string& block);
// The reverse; every offset and length is checked against the block.
HRESULT DecodePropBlock(const void* data, size_t size, PropArray& out);

// The cache checker's walk of a store's file: the store record leads to
// its tables and catalogue, the catalogue to every object; streams of any
// other kind are walked as reference lists.
HRESULT WalkStoreStreams(CStreamDatabase& db, StreamRef ref, const StreamHeader& header,
                         std::vector<StreamRef>& children);

class CStoreCache {
public:
    CStoreCache();
    ~CStoreCache();
    CStoreCache(const CStoreCache&) = delete;
    CStoreCache& operator=(const CStoreCache&) = delete;

    // Opens the file (created when absent, or emptied with recreate); isNew
    // tells that it holds no store yet.
    HRESULT Open(const std::string& path, bool recreate, bool& isNew);
    void Close();
    bool IsOpen() const;
    const std::string& Path() const { return path_; }

    // A new store: the store record with its tables, catalogue and root
    // folder; the root of the file points at the store record.
    HRESULT CreateStore(const MAPIUID& uid, const uint8_t settings[kSettingsRecordSize]);
    uint64_t StoreRecord() const { return store_; }
    const StoreHeader& Header() const { return header_; }

    HRESULT CreateObject(uint16_t type, uint64_t parent, ULONG count, const SPropValue* props,
                         uint64_t& id);
    HRESULT DeleteObject(uint64_t id);
    // Gives the object another parent, in the catalogue and its record.
    HRESULT MoveObject(uint64_t id, uint64_t parent);
    // MAPI_E_NOT_FOUND for an id that names no live object.
    HRESULT ObjectInfo(uint64_t id, uint16_t& type, uint64_t& parent);
    HRESULT Children(uint64_t parent, uint16_t type, std::vector<uint64_t>& ids);
    // Lookups in the summaries the catalogue keeps of its objects (see
    // RecordSummary.h); a summary not known yet is read from its record
    // and kept first. ChildByKey gives S_FALSE when no child has the key.
    HRESULT ChildByKey(uint64_t parent, uint16_t type, uint32_t key, uint64_t& id);
    HRESULT ChildCounts(uint64_t parent, uint16_t type, size_t& counted, size_t& unread);
    // The children of one type whose summary has all these bits.
    HRESULT ChildrenWith(uint64_t parent, uint16_t type, uint8_t bits, std::vector<uint64_t>& ids);

    HRESULT ReadProps(uint64_t id, PropArray& props);
    HRESULT WriteProps(uint64_t id, ULONG count, const SPropValue* props);
    // Replaces the values of the same ids and adds the others.
    HRESULT MergeProps(uint64_t id, ULONG count, const SPropValue* props);
    HRESULT RemoveProps(uint64_t id, const SPropTagArray& tags);

    // A table object's rows, and the time of its last write (its change
    // stamp).
    HRESULT LoadTable(uint64_t id, CachedRows& rows, uint64_t& stamp);
    HRESULT SaveTable(uint64_t id, const std::vector<const PropArray*>& rows, uint64_t& stamp);
    HRESULT ChangeStamp(uint64_t id, uint64_t& stamp);
    // The FILETIME of the object's last write.
    HRESULT ModifiedTime(uint64_t id, uint64_t& time);
    // Runs work holding the file's lock over every owner of the file, so a
    // read, decide and write sequence is not interleaved with another
    // store's on the same file.
    HRESULT WithLock(const std::function<HRESULT()>& work);

    // Counts every write to the file, for tests that prove a path reads only.
    uint64_t Writes() const;
    // Counts whole reads of the catalogue, for tests that prove it is read
    // again only after another process changed it.
    uint64_t CatalogueLoads() const { return catalogueLoads_; }

private:
    class CDatabase;
    HRESULT ReadHeader();
    HRESULT WriteHeader();
    HRESULT ReadAll(uint64_t id, std::string& bytes);
    HRESULT WriteAll(uint64_t id, const std::string& bytes);
    HRESULT AddToCatalogue(const CatalogueEntry& entry);
    // Writes an entry's summary: its bits cleared, its key, then the bits
    // that make it count.
    HRESULT StoreSummary(uint32_t slot, const RecordSummary& old, const RecordSummary& summary);
    HRESULT LearnSummaries(uint64_t parent, uint16_t type);
    // Under the file's lock: brings the catalogue index up to date, reading
    // the catalogue again only when its stream changed since last seen.
    HRESULT SyncCatalogue();
    // After the cache's own catalogue write: the stream as it is now is the
    // one the index mirrors. On failure the index is dropped for a reload.
    HRESULT CatalogueWritten(HRESULT written);
    HRESULT ReadCatalogueStamp(uint8_t stamp[kStreamHeaderSize]);

    std::unique_ptr<CDatabase> db_;
    std::recursive_mutex lock_;
    std::string path_;
    uint64_t store_ = 0;
    StoreHeader header_;
    CCatalogueIndex catalogue_;
    bool catalogueLoaded_ = false;
    uint64_t catalogueLoads_ = 0;
    // The catalogue stream's header when the index was last in step: its
    // length, last block and time of last write change with every write.
    uint8_t catalogueStamp_[kStreamHeaderSize] = {};
};

}  // namespace tsrx
