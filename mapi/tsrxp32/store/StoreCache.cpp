/*
 * Keeps a store's objects as streams of a stream database, under a store record at the root that
 * names the root folder, the receive and named tables and a catalogue stream. The catalogue is a
 * flat array of fixed-size entries, one per object, holding its stream, parent, type, live flag
 * and summary. It is mirrored in memory, and SyncCatalogue reloads it whenever the catalogue
 * stream's header differs from the one last seen. Each record's properties are one relocated
 * SPropValue block behind a length and count prefix. Changes run under lock_ and the database
 * guard, and catalogue bytes are written in an order that an interruption cannot leave half done.
 */
#include "mapi/tsrxp32/store/StoreCache.h"

#include <atomic>
#include <cstring>

#include "mapi/Log.h"
#include "mapi/host/PropUtil.h"
#include "mapi/tsrxp32/cache/StreamDatabaseCheck.h"
#include "mapi/tsrxp32/store/LittleEndian.h"
#include "mapi/tsrxp32/store/RecordSummary.h"

namespace tsrx {

namespace {

// The store record's header holds the type at 4, the header length at 6, four stream refs at 40,
// 48, 56 and 64, the UID at 72, and the settings from 88.
constexpr uint32_t kStoreHeaderLength = 168;
// A block with cb bytes of values is therefore cb + 8 long, and its first word equals that whole
// length.
constexpr size_t kBlockPrefix = 8;  // total size and count before the array

}  // namespace

// A PropArray that holds no values finds nothing.
const SPropValue* PropArray::Find(ULONG tag) const
{
    return props ? PpropFindProp(props.get(), count, tag) : nullptr;
}

// ScCopyProps copies the values into one contiguous buffer, and ScRelocProps turns their pointers
// into offsets from that buffer. The result goes behind the total length and the count.
// DecodePropBlock reverses this.
HRESULT EncodePropBlock(ULONG count, const SPropValue* props, std::string& block)
{
    ULONG cb = 0;
    auto* values = const_cast<LPSPropValue>(props);
    HRESULT hr = ScCountProps(static_cast<int>(count), values, &cb);
    if (TSRX_FAILED(hr)) return hr;
    // The array needs the alignment of its values; a string's bytes do not
    // promise it.
    std::unique_ptr<uint64_t[]> aligned(new uint64_t[cb / 8 + 1]);
    // The buffer of cb / 8 + 1 words above always covers cb bytes: cb = 20 gives 3 words, which is
    // 24 bytes.
    void* base = aligned.get();
    if (TSRX_FAILED(hr = ScCopyProps(static_cast<int>(count), values, base, &cb))) return hr;
    hr = ScRelocProps(static_cast<int>(count), static_cast<LPSPropValue>(base), base, nullptr,
                      nullptr);
    if (TSRX_FAILED(hr)) return hr;
    // Example: cb = 72 gives an 80-byte block whose first word is 80 and whose second word is
    // count.
    block.assign(kBlockPrefix + cb, '\0');
    auto* out = reinterpret_cast<uint8_t*>(block.data());
    Put32(out, static_cast<uint32_t>(block.size()));
    Put32(out + 4, count);
    std::memcpy(out + kBlockPrefix, base, cb);
    return S_OK;
}

// Checks the prefix against the size it is given, then copies the body into a MAPI allocation.
// RelocFromOffsetsChecked turns the offsets back into pointers, and it is given the body's length
// to check them against. out owns the copy only when every step succeeds.
HRESULT DecodePropBlock(const void* data, size_t size, PropArray& out)
{
    const auto* p = static_cast<const uint8_t*>(data);
    out = PropArray();
    if (size == 0) return S_OK;  // a record without properties yet
    // The first word must equal the size passed in, so a block is never read past its record's
    // end.
    if (size < kBlockPrefix || Get32(p) != size)
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA,
                         "the property block's size does not match its record");
    ULONG count = Get32(p + 4);
    size_t body = size - kBlockPrefix;
    // The count is bounded by how many SPropValue structures the body can hold, before any offset
    // is trusted.
    if (count > body / sizeof(SPropValue))
        return TSRX_FAIL(MAPI_E_CORRUPT_DATA,
                         "the property block counts more values than it holds");
    LPSPropValue props = nullptr;
    // An empty body still gets a one-byte allocation, so the size asked for is never zero.
    HRESULT hr = host::MapiAlloc(body ? body : 1, nullptr, &props);
    if (TSRX_FAILED(hr)) return hr;
    // The owner frees the copy if relocation fails, and out stays the empty array it was reset to
    // above.
    host::MapiPtr<SPropValue> owner(props);
    std::memcpy(props, p + kBlockPrefix, body);
    if (TSRX_FAILED(hr = host::RelocFromOffsetsChecked(count, props, props, body))) return hr;
    out.props = std::move(owner);
    out.count = count;
    return S_OK;
}

// Lists the streams a record refers to. For the store record these are the nonzero refs in its
// header, and for the catalogue they are the entries' streams. Any other type goes to
// WalkReferenceLists.
HRESULT WalkStoreStreams(CStreamDatabase& db, StreamRef ref, const StreamHeader& header,
                         std::vector<StreamRef>& children)
{
    if (header.Type() == kStoreRecordType) {
        uint8_t raw[kStoreHeaderLength] = {};
        // The length is checked first, so the header read below fills raw exactly.
        if (header.HeaderLength() != kStoreHeaderLength)
            return TSRX_FAIL(MAPI_E_CORRUPT_STORE, "a store record of the wrong size");
        HRESULT hr = db.ReadStreamHeader(ref, raw, sizeof raw);
        if (TSRX_FAILED(hr)) return hr;
        // These are the same offsets ReadHeader uses: root folder, receive table, named table and
        // catalogue. A zero ref is skipped.
        for (size_t at : {40, 48, 56, 64})
            if (uint64_t child = Get64(raw + at)) children.push_back(child);
        return S_OK;
    }
    if (header.Type() == kCatalogueType) {
        // The whole stream is read, and a trailing part shorter than one entry is ignored by the
        // loop.
        std::string entries(header.Length(), '\0');
        HRESULT hr = entries.empty()
                         ? S_OK
                         : db.ReadStream(ref, 0, entries.data(),
                                         static_cast<uint32_t>(entries.size()), nullptr);
        if (TSRX_FAILED(hr)) return hr;
        for (size_t at = 0; at + kCatalogueEntrySize <= entries.size(); at += kCatalogueEntrySize) {
            const auto* e = reinterpret_cast<const uint8_t*>(entries.data() + at);
            // Bytes 18 and 19, the live flag and the summary bits, are read as one number, so an
            // entry counts when either byte is nonzero. DeleteObject writes both bytes as zero.
            if (Get16(e + 18)) children.push_back(Get64(e));
        }
        return S_OK;
    }
    return WalkReferenceLists(db, ref, header, children);
}

// Counts writes through the database's WillWrite hook. The counter is atomic because Writes()
// reads it without taking lock_.
class CStoreCache::CDatabase final : public CSharedStreamDatabase {
public:
    std::atomic<uint64_t> writes{0};
    using CStreamDatabase::Lock;
    using CStreamDatabase::Unlock;

protected:
    void WillWrite() override { ++writes; }
};

CStoreCache::CStoreCache() : db_(std::make_unique<CDatabase>()) {}
CStoreCache::~CStoreCache() { Close(); }

bool CStoreCache::IsOpen() const { return db_->IsOpen(); }

uint64_t CStoreCache::Writes() const { return db_->writes.load(); }

// Opens the file, or creates it, then reads the store header from the root block. A file without a
// root block (S_FALSE) is reported as new and stays open with no store, for CreateStore to fill.
HRESULT CStoreCache::Open(const std::string& path, bool recreate, bool& isNew)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    isNew = false;
    HRESULT hr =
        db_->Init(path, recreate ? CStreamDatabase::kCreateAlways : CStreamDatabase::kOpenAlways);
    if (TSRX_FAILED(hr)) return hr;
    path_ = path;
    StreamRef root = 0;
    // Close runs before hr is returned, so a failed open leaves the database shut.
    if (TSRX_FAILED(hr = db_->GetRootBlock(&root))) return Close(), hr;
    if (hr == S_FALSE) {
        isNew = true;
        return S_OK;
    }
    store_ = root;
    if (TSRX_FAILED(hr = ReadHeader())) {
        Close();
        return hr;
    }
    return S_OK;
}

// The destructor also calls this. Marking the catalogue unloaded makes the next SyncCatalogue read
// it afresh.
void CStoreCache::Close()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    db_->Done();
    store_ = 0;
    header_ = StoreHeader();
    catalogue_.Clear();
    catalogueLoaded_ = false;
}

HRESULT CStoreCache::ReadHeader()
{
    uint8_t raw[kStoreHeaderLength] = {};
    HRESULT hr = db_->ReadStreamHeader(store_, raw, sizeof raw);
    if (TSRX_FAILED(hr)) return hr;
    // The type and header length are checked before any ref in the header is trusted.
    if (Get16(raw + 4) != kStoreRecordType || Get16(raw + 6) != kStoreHeaderLength)
        return TSRX_FAIL(MAPI_E_CORRUPT_STORE, "the cache's root is no store record");
    header_.rootFolder = Get64(raw + 40);
    header_.receiveTable = Get64(raw + 48);
    header_.namedTable = Get64(raw + 56);
    header_.catalogue = Get64(raw + 64);
    std::memcpy(header_.uid.ab, raw + 72, 16);
    std::memcpy(header_.settings, raw + 88, kSettingsRecordSize);
    return S_OK;
}

HRESULT CStoreCache::WriteHeader()
{
    uint8_t raw[kStoreHeaderLength] = {};
    // The header is read first, so every byte this method does not set is written back unchanged.
    HRESULT hr = db_->ReadStreamHeader(store_, raw, sizeof raw);
    if (TSRX_FAILED(hr)) return hr;
    Put64(raw + 40, header_.rootFolder);
    Put64(raw + 48, header_.receiveTable);
    Put64(raw + 56, header_.namedTable);
    Put64(raw + 64, header_.catalogue);
    std::memcpy(raw + 72, header_.uid.ab, 16);
    std::memcpy(raw + 88, header_.settings, kSettingsRecordSize);
    return db_->WriteStreamHeader(store_, raw, sizeof raw);
}

// Creates the store record, then its catalogue, receive and named tables as its children, then the
// root folder through CreateObject. The header is written after that.
HRESULT CStoreCache::CreateStore(const MAPIUID& uid, const uint8_t settings[kSettingsRecordSize])
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr)) return hr;
    if (store_) return TSRX_FAIL(MAPI_E_COLLISION, "the cache already holds a store");
    uint8_t raw[kStoreHeaderLength] = {};
    Put16(raw + 4, kStoreRecordType);
    Put16(raw + 6, kStoreHeaderLength);
    StreamRef store = 0;
    // This stream is made without an owner, and ObjectInfo reports such a stream's parent as 0.
    if (TSRX_FAILED(hr = db_->CreateStream(raw, &store))) return hr;
    StreamRef catalogue = 0, receive = 0, named = 0;
    if (TSRX_FAILED(hr = db_->CreateStream(kCatalogueType, store, &catalogue)) ||
        TSRX_FAILED(hr = db_->CreateStream(kReceiveTableType, store, &receive)) ||
        TSRX_FAILED(hr = db_->CreateStream(kNamedTableType, store, &named)))
        return hr;
    // store_ and header_ must be set before CreateObject, which refuses to run while
    // header_.catalogue is 0 and enters the root folder in this catalogue.
    store_ = store;
    header_ = StoreHeader();
    header_.uid = uid;
    header_.catalogue = catalogue;
    header_.receiveTable = receive;
    header_.namedTable = named;
    std::memcpy(header_.settings, settings, kSettingsRecordSize);
    uint64_t root = 0;
    // The root folder is a child of the store record and has no properties. Its summary is only
    // kSummaryKnown, since it is not a message.
    if (TSRX_FAILED(hr = CreateObject(kFolderRecordType, store, 0, nullptr, root))) return hr;
    header_.rootFolder = root;
    if (TSRX_FAILED(hr = WriteHeader())) return hr;
    // Only a complete store becomes the file's root: an interrupted
    // creation leaves a file that opens as new again.
    return db_->SetRootBlock(store);
}

// The catalogue stream's header serves as its stamp and is compared byte for byte, so any change
// to it forces a reload.
HRESULT CStoreCache::ReadCatalogueStamp(uint8_t stamp[kStreamHeaderSize])
{
    return db_->ReadStreamHeader(header_.catalogue, stamp, kStreamHeaderSize);
}

// Reloads the in-memory catalogue only when the stream's header differs from the one saved at the
// last load or at CatalogueWritten. A write that did not go through this cache is therefore
// noticed.
HRESULT CStoreCache::SyncCatalogue()
{
    if (!header_.catalogue) return TSRX_FAIL(MAPI_E_NOT_INITIALIZED, "the cache holds no store");
    uint8_t stamp[kStreamHeaderSize] = {};
    HRESULT hr = ReadCatalogueStamp(stamp);
    if (TSRX_FAILED(hr)) return hr;
    if (catalogueLoaded_ && std::memcmp(stamp, catalogueStamp_, sizeof stamp) == 0) return S_OK;
    // The flag is cleared first, so a failed read leaves the catalogue marked unloaded rather than
    // trusted under an old stamp.
    catalogueLoaded_ = false;
    std::string entries;
    if (TSRX_FAILED(hr = ReadAll(header_.catalogue, entries))) return hr;
    catalogue_.Load(reinterpret_cast<const uint8_t*>(entries.data()), entries.size());
    std::memcpy(catalogueStamp_, stamp, sizeof stamp);
    catalogueLoaded_ = true;
    ++catalogueLoads_;
    return S_OK;
}

// Runs after each write of catalogue bytes and saves the new stamp, so the next SyncCatalogue does
// not reload what memory already holds. A failure, either of the write or of reading the stamp,
// forces a reload instead. Callers change the in-memory copy only when this succeeds.
HRESULT CStoreCache::CatalogueWritten(HRESULT written)
{
    if (SUCCEEDED(written)) written = ReadCatalogueStamp(catalogueStamp_);
    if (TSRX_FAILED(written)) catalogueLoaded_ = false;
    return written;
}

HRESULT CStoreCache::AddToCatalogue(const CatalogueEntry& entry)
{
    HRESULT hr = SyncCatalogue();
    if (TSRX_FAILED(hr)) return hr;
    uint8_t bytes[kCatalogueEntrySize] = {};
    const uint32_t slot = catalogue_.FreeSlot();
    // FreeSlot returns Slots() when no dead slot is free, and the entry is then appended.
    if (slot == catalogue_.Slots()) {
        // An append becomes visible only with the stream's new length,
        // which is written last: an interrupted one leaves no entry.
        EncodeCatalogueEntry(entry, true, bytes);
        hr =
            db_->WriteStream(header_.catalogue, kAppendOffset, bytes, sizeof bytes, false, nullptr);
    } else {
        // A dead entry is rewritten while still dead and only then marked
        // live, so an interruption between the blocks an entry may span
        // never leaves a live entry that is half old, half new.
        const uint32_t at = slot * kCatalogueEntrySize;
        EncodeCatalogueEntry(entry, false, bytes);
        hr = db_->WriteStream(header_.catalogue, at, bytes, sizeof bytes, false, nullptr);
        // Byte 18 marks the entry live and byte 19 holds its summary bits, and both go in one
        // two-byte write.
        const uint8_t live[2] = {1, entry.summary.bits};
        if (SUCCEEDED(hr))
            hr = db_->WriteStream(header_.catalogue, at + 18, live, sizeof live, false, nullptr);
    }
    if (TSRX_FAILED(hr = CatalogueWritten(hr))) return hr;
    // Memory changes only after the file write has succeeded.
    catalogue_.Set(slot, entry);
    return S_OK;
}

// Encodes the properties before any stream exists, creates the stream under its parent, writes the
// block, and adds the catalogue entry with its summary. If a step fails after the stream was made,
// the stream is freed.
HRESULT CStoreCache::CreateObject(uint16_t type, uint64_t parent, ULONG count,
                                  const SPropValue* props, uint64_t& id)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr)) return hr;
    if (!header_.catalogue) return TSRX_FAIL(MAPI_E_NOT_INITIALIZED, "the cache holds no store");
    if (type == 0 || type == kStoreRecordType)
        return TSRX_FAIL(MAPI_E_INVALID_PARAMETER, "no object of that type can be created");
    std::string block;
    // A record with no properties keeps an empty stream, which DecodePropBlock reads as an empty
    // array.
    if (count && TSRX_FAILED(hr = EncodePropBlock(count, props, block))) return hr;
    StreamRef ref = 0;
    if (TSRX_FAILED(hr = db_->CreateStream(type, parent, &ref))) return hr;
    if (!block.empty() &&
        TSRX_FAILED(hr = db_->WriteStream(ref, 0, block.data(), static_cast<uint32_t>(block.size()),
                                          true, nullptr))) {
        db_->FreeStream(ref);
        return hr;
    }
    // The summary comes from the properties given here, so the new entry is known from the start.
    const CatalogueEntry entry{ref, parent, type, SummarizeRecord(type, count, props)};
    if (TSRX_FAILED(hr = AddToCatalogue(entry))) {
        db_->FreeStream(ref);
        return hr;
    }
    // The object's id is its stream ref, the same number the catalogue entry holds at offset 0.
    id = ref;
    return S_OK;
}

HRESULT CStoreCache::DeleteObject(uint64_t id)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = SyncCatalogue())) return hr;
    uint32_t slot = 0;
    CatalogueEntry entry;
    if (!catalogue_.Find(id, slot, entry))
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such object in the cache");
    // The catalogue forgets the object before its stream goes, so an
    // interruption leaks a stream rather than leaving a dangling entry.
    const uint8_t dead[2] = {0, 0};
    hr = db_->WriteStream(header_.catalogue, slot * kCatalogueEntrySize + 18, dead, sizeof dead,
                          false, nullptr);
    if (TSRX_FAILED(hr = CatalogueWritten(hr))) return hr;
    // The in-memory entry dies only after the file's entry has. A failure of FreeStream is
    // returned, and the entry stays dead.
    catalogue_.Kill(slot);
    return db_->FreeStream(id);
}

// Sets the parent in two places, in this order: the 8 bytes at offset 8 of the catalogue entry,
// then the owner at offset 32 of the object's own stream header.
HRESULT CStoreCache::MoveObject(uint64_t id, uint64_t parent)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = SyncCatalogue())) return hr;
    uint32_t slot = 0;
    CatalogueEntry entry;
    if (!catalogue_.Find(id, slot, entry))
        return TSRX_FAIL(MAPI_E_NOT_FOUND, "no such object in the cache");
    uint8_t owner[8] = {};
    Put64(owner, parent);
    hr = db_->WriteStream(header_.catalogue, slot * kCatalogueEntrySize + 8, owner, sizeof owner,
                          false, nullptr);
    if (TSRX_FAILED(hr = CatalogueWritten(hr))) return hr;
    catalogue_.Reparent(slot, parent);
    uint8_t raw[kStreamHeaderSize] = {};
    if (TSRX_FAILED(hr = db_->ReadStreamHeader(id, raw, sizeof raw))) return hr;
    Put64(raw + 32, parent);
    return db_->WriteStreamHeader(id, raw, sizeof raw);
}

// Reads straight from the stream header, without the catalogue, so it also answers for streams
// that have no entry.
HRESULT CStoreCache::ObjectInfo(uint64_t id, uint16_t& type, uint64_t& parent)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    uint8_t raw[kStreamHeaderSize] = {};
    HRESULT hr = db_->ReadStreamHeader(id, raw, sizeof raw);
    if (TSRX_FAILED(hr)) return hr;
    type = Get16(raw + 4);
    parent = Get64(raw + 32);
    if (parent == id) parent = 0;  // a stream made without owner owns itself
    return S_OK;
}

// ids is emptied first, so it is also empty on failure. The answer comes from the in-memory
// catalogue after a sync.
HRESULT CStoreCache::Children(uint64_t parent, uint16_t type, std::vector<uint64_t>& ids)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ids.clear();
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = SyncCatalogue())) return hr;
    catalogue_.Children(parent, type, ids);
    return S_OK;
}

HRESULT CStoreCache::ReadAll(uint64_t id, std::string& bytes)
{
    uint8_t raw[kStreamHeaderSize] = {};
    HRESULT hr = db_->ReadStreamHeader(id, raw, sizeof raw);
    if (TSRX_FAILED(hr)) return hr;
    // The buffer is sized from the length at offset 8 of the stream header. An empty stream skips
    // the read.
    bytes.assign(Get32(raw + 8), '\0');
    if (bytes.empty()) return S_OK;
    return db_->ReadStream(id, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
}

HRESULT CStoreCache::WriteAll(uint64_t id, const std::string& bytes)
{
    // The limit keeps the size within uint32_t, so the cast below cannot wrap.
    if (bytes.size() > 0xFFFFFFF0u) return TSRX_FAIL(MAPI_E_TOO_BIG, "record too large");
    // A zero-length write still passes a valid address.
    static const char none = 0;
    return db_->WriteStream(id, 0, bytes.empty() ? &none : bytes.data(),
                            static_cast<uint32_t>(bytes.size()), true, nullptr);
}

// Skips the catalogue and reads the stream directly, so any stream id works.
HRESULT CStoreCache::ReadProps(uint64_t id, PropArray& props)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string bytes;
    HRESULT hr = ReadAll(id, bytes);
    if (TSRX_FAILED(hr)) return hr;
    return DecodePropBlock(bytes.data(), bytes.size(), props);
}

// Encodes before taking the guard. When the summary changes, the catalogue marks the entry
// unknown, the record is rewritten, and then StoreSummary sets the new summary.
HRESULT CStoreCache::WriteProps(uint64_t id, ULONG count, const SPropValue* props)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string block;
    HRESULT hr = EncodePropBlock(count, props, block);
    if (TSRX_FAILED(hr)) return hr;
    CDBGuard whole(*db_, __LINE__, __FILE__);
    if (TSRX_FAILED(hr = whole.Result()) || TSRX_FAILED(hr = SyncCatalogue())) return hr;
    uint32_t slot = 0;
    CatalogueEntry entry;
    // The store record and tables have no entry, and no summary.
    if (!catalogue_.Find(id, slot, entry)) return WriteAll(id, block);
    // Property blocks of the store record and of tables have no entry and so no summary.
    const RecordSummary summary = SummarizeRecord(entry.type, count, props);
    if (summary == entry.summary) return WriteAll(id, block);
    // The entry stops vouching for the record before the record changes,
    // so an interruption leaves a summary that is read again, never a
    // wrong one.
    RecordSummary unknown = entry.summary;
    // unknown keeps the key but clears every bit, kSummaryKnown included, which is how a record
    // being rewritten is marked.
    unknown.bits = 0;
    // An entry whose bits are already zero is not written again.
    if (entry.summary.bits) {
        const uint8_t none = 0;
        hr = db_->WriteStream(header_.catalogue, slot * kCatalogueEntrySize + 19, &none, 1, false,
                              nullptr);
        if (TSRX_FAILED(hr = CatalogueWritten(hr))) return hr;
        catalogue_.Summarize(slot, unknown);
    }
    if (TSRX_FAILED(hr = WriteAll(id, block))) return hr;
    // Passing unknown as the old summary stops StoreSummary from clearing byte 19 a second time.
    return StoreSummary(slot, unknown, summary);
}

// Moves an entry to a new summary in up to three writes: clear the bits, change the key, then set
// the bits. Memory follows each write once it succeeds. Example: going from key 7 with bits 0x83
// to key 9 with 0x81 writes 0 at offset 19, then 9 at 20, then 0x81 at 19.
HRESULT CStoreCache::StoreSummary(uint32_t slot, const RecordSummary& old,
                                  const RecordSummary& summary)
{
    const uint32_t at = slot * kCatalogueEntrySize;
    HRESULT hr = S_OK;
    if (old.bits) {
        const uint8_t none = 0;
        hr = db_->WriteStream(header_.catalogue, at + 19, &none, 1, false, nullptr);
        if (TSRX_FAILED(hr = CatalogueWritten(hr))) return hr;
        catalogue_.Summarize(slot, RecordSummary{old.key, 0});
    }
    if (old.key != summary.key) {
        uint8_t key[4] = {};
        Put32(key, summary.key);
        hr = db_->WriteStream(header_.catalogue, at + 20, key, sizeof key, false, nullptr);
        if (TSRX_FAILED(hr = CatalogueWritten(hr))) return hr;
        catalogue_.Summarize(slot, RecordSummary{summary.key, 0});
    }
    hr = db_->WriteStream(header_.catalogue, at + 19, &summary.bits, 1, false, nullptr);
    if (TSRX_FAILED(hr = CatalogueWritten(hr))) return hr;
    catalogue_.Summarize(slot, summary);
    return S_OK;
}

// Reads and summarises each child of this parent and type whose entry is listed as unknown, and
// stores the result. ReadProps locks lock_ again, which the recursive mutex allows. The first
// failure ends the walk, leaving the summaries already stored in place.
HRESULT CStoreCache::LearnSummaries(uint64_t parent, uint16_t type)
{
    std::vector<uint64_t> unknown;
    catalogue_.Unknown(parent, type, unknown);
    for (uint64_t id : unknown) {
        PropArray props;
        HRESULT hr = ReadProps(id, props);
        if (TSRX_FAILED(hr)) return hr;
        uint32_t slot = 0;
        CatalogueEntry entry;
        // An entry that has gone since the list was taken is skipped.
        if (!catalogue_.Find(id, slot, entry)) continue;
        const RecordSummary summary = SummarizeRecord(entry.type, props.count, props.props.get());
        if (TSRX_FAILED(hr = StoreSummary(slot, entry.summary, summary))) return hr;
    }
    return S_OK;
}

HRESULT CStoreCache::ChildByKey(uint64_t parent, uint16_t type, uint32_t key, uint64_t& id)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    id = 0;
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = SyncCatalogue()) ||
        TSRX_FAILED(hr = LearnSummaries(parent, type)))
        return hr;
    // Summaries are learnt first, so the UID lookup covers every child. Key 0 never matches, since
    // 0 is the key of a message without a UID. S_FALSE means no match.
    return key && catalogue_.FindByKey(parent, type, key, id) ? S_OK : S_FALSE;
}

// ids is emptied before anything can fail.
HRESULT CStoreCache::ChildrenWith(uint64_t parent, uint16_t type, uint8_t bits,
                                  std::vector<uint64_t>& ids)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ids.clear();
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = SyncCatalogue()) ||
        TSRX_FAILED(hr = LearnSummaries(parent, type)))
        return hr;
    catalogue_.ChildrenWith(parent, type, bits, ids);
    return S_OK;
}

HRESULT CStoreCache::ChildCounts(uint64_t parent, uint16_t type, size_t& counted, size_t& unread)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    counted = unread = 0;
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = SyncCatalogue()) ||
        TSRX_FAILED(hr = LearnSummaries(parent, type)))
        return hr;
    counted = catalogue_.CountWith(parent, type, kSummaryCounted);
    // Unread is asked for with both bits, which fits SummarizeRecord setting unread only on a
    // counted message.
    unread = catalogue_.CountWith(parent, type, kSummaryCounted | kSummaryUnread);
    return S_OK;
}

// Merges by property id. Old values whose id is among the new ones are dropped, then the new
// values are appended, and the last value of each id wins. Example: old {A, B} and new {B', C,
// C''} give {A, B', C''}.
HRESULT CStoreCache::MergeProps(uint64_t id, ULONG count, const SPropValue* props)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr)) return hr;
    PropArray old;
    if (TSRX_FAILED(hr = ReadProps(id, old))) return hr;
    // Values the record holds already cost no write.
    bool changed = false;
    for (ULONG j = 0; j < count && !changed; ++j) {
        // Lookup is by the full tag, so a same-id value of another type is not found and counts as
        // a change.
        const SPropValue* stored = old.Find(props[j].ulPropTag);
        changed = !stored || !FPropCompareProp(const_cast<LPSPropValue>(stored), RELOP_EQ,
                                               const_cast<LPSPropValue>(&props[j]));
    }
    if (!changed) return S_OK;
    // merged copies only the SPropValue structs. Their pointers still lead into old and props,
    // which stay alive until WriteProps has encoded them.
    std::vector<SPropValue> merged;
    for (ULONG i = 0; i < old.count; ++i) {
        bool replaced = false;
        for (ULONG j = 0; j < count && !replaced; ++j)
            replaced = PROP_ID(props[j].ulPropTag) == PROP_ID(old.props.get()[i].ulPropTag);
        if (!replaced) merged.push_back(old.props.get()[i]);
    }
    for (ULONG j = 0; j < count; ++j) {
        // A later value of the same id wins over an earlier one.
        bool later = false;
        for (ULONG k = j + 1; k < count && !later; ++k)
            later = PROP_ID(props[k].ulPropTag) == PROP_ID(props[j].ulPropTag);
        if (!later) merged.push_back(props[j]);
    }
    return WriteProps(id, static_cast<ULONG>(merged.size()), merged.data());
}

HRESULT CStoreCache::RemoveProps(uint64_t id, const SPropTagArray& tags)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr)) return hr;
    PropArray old;
    if (TSRX_FAILED(hr = ReadProps(id, old))) return hr;
    std::vector<SPropValue> kept;
    for (ULONG i = 0; i < old.count; ++i) {
        bool drop = false;
        // Drops values by id alone, whatever the type in the given tag.
        for (ULONG j = 0; j < tags.cValues && !drop; ++j)
            drop = PROP_ID(tags.aulPropTag[j]) == PROP_ID(old.props.get()[i].ulPropTag);
        if (!drop) kept.push_back(old.props.get()[i]);
    }
    // If no value matched, the record is not written.
    if (kept.size() == old.count) return S_OK;
    return WriteProps(id, static_cast<ULONG>(kept.size()), kept.data());
}

// Derives the stamp from the header's last-write time at 24, XORed with the length at 8 shifted
// left by one. Example: time T and length 80 give T ^ 160.
HRESULT CStoreCache::ChangeStamp(uint64_t id, uint64_t& stamp)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    uint8_t raw[kStreamHeaderSize] = {};
    HRESULT hr = db_->ReadStreamHeader(id, raw, sizeof raw);
    if (TSRX_FAILED(hr)) return hr;
    // The time of the last write, and the length: two writes in one clock
    // tick still differ in length more often than not.
    stamp = Get64(raw + 24) ^ (uint64_t(Get32(raw + 8)) << 1);
    return S_OK;
}

// Reads the same time field as ChangeStamp, without the length.
HRESULT CStoreCache::ModifiedTime(uint64_t id, uint64_t& time)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    uint8_t raw[kStreamHeaderSize] = {};
    HRESULT hr = db_->ReadStreamHeader(id, raw, sizeof raw);
    if (TSRX_FAILED(hr)) return hr;
    time = Get64(raw + 24);
    return S_OK;
}

// Runs work with both the cache lock and the database guard held throughout. Calls that work makes
// back into the cache take the recursive lock again.
HRESULT CStoreCache::WithLock(const std::function<HRESULT()>& work)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr)) return hr;
    return work();
}

// A table record is a 4-byte row count followed by one property block per row. Each block starts
// with its own length, and the rows are walked by those lengths. Example: rows of 40 and 56 bytes
// make a 100-byte record.
HRESULT CStoreCache::LoadTable(uint64_t id, CachedRows& rows, uint64_t& stamp)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = ChangeStamp(id, stamp))) return hr;
    std::string bytes;
    if (TSRX_FAILED(hr = ReadAll(id, bytes))) return hr;
    rows.clear();
    // An empty record is a table with no rows.
    if (bytes.empty()) return S_OK;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.size() < 4) return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "table record too short");
    uint32_t count = Get32(p);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // bytes.size() - at cannot underflow, because at advances only by sizes already checked
        // against what is left.
        if (bytes.size() - at < 4) return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "table row cut short");
        uint32_t size = Get32(p + at);
        // A size below the prefix, or past the record's end, is refused before DecodePropBlock
        // checks the block's own size word against it.
        if (size < kBlockPrefix || size > bytes.size() - at)
            return TSRX_FAIL(MAPI_E_CORRUPT_DATA, "table row cut short");
        PropArray row;
        if (TSRX_FAILED(hr = DecodePropBlock(p + at, size, row))) return hr;
        rows.push_back(std::move(row));
        at += size;
    }
    return S_OK;
}

// Encodes every row before taking the guard, so an encoding failure writes nothing. The record is
// then replaced whole, and its new stamp is returned.
HRESULT CStoreCache::SaveTable(uint64_t id, const std::vector<const PropArray*>& rows,
                               uint64_t& stamp)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string bytes(4, '\0');
    Put32(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(rows.size()));
    for (const PropArray* row : rows) {
        std::string block;
        HRESULT hr = EncodePropBlock(row->count, row->props.get(), block);
        if (TSRX_FAILED(hr)) return hr;
        bytes += block;
    }
    CDBGuard whole(*db_, __LINE__, __FILE__);
    HRESULT hr = whole.Result();
    if (TSRX_FAILED(hr) || TSRX_FAILED(hr = WriteAll(id, bytes))) return hr;
    return ChangeStamp(id, stamp);
}

}  // namespace tsrx
