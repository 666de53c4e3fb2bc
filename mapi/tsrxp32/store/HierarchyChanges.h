#pragma once
// Changes of the folder tree on their way to the open hierarchy tables.
// A change is taken in when it is made, while the tree still shows where
// it happened (the chain of folders above it, whose tables may show it);
// the tables read their rows again later, once the thread holds no store
// or cache lock, since a table's reading takes its own lock first.
#include <cstdint>
#include <mutex>
#include <vector>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx {

class CMsgStore;

class CHierarchyChanges {
public:
    // event is the store notification's: fnevObjectCreated, Modified, Moved
    // or Deleted, of folder id below parent (and, when moved, from
    // oldParent).
    void Add(CMsgStore& store, ULONG event, uint64_t id, uint64_t parent, uint64_t oldParent);
    // Hands the changes taken in to the store's open hierarchy tables, in
    // the order they were made; each table then notifies its subscribers.
    void Deliver(CMsgStore& store);

private:
    struct Change {
        std::vector<uint64_t> tables;  // the folders whose tables may show it
        std::vector<uint64_t> changed, deleted;
    };
    std::mutex lock_;  // a leaf
    std::vector<Change> pending_;
};

}  // namespace tsrx
