#pragma once
// The rows of a table view in their order, with every operation a view
// makes per change in logarithmic time: the row at a position, the
// position of a row by its key, insertion before a position or by an
// ordering, removal. (An implicit treap with parent links.) Each row is
// held once and found by its address. A whole ordered list of rows is
// taken in linear time, and a run of rows is read without a walk from the
// root per row.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace tsrx::host {

// Ref is how the sequence holds a row: shared ownership by default, or a
// plain pointer when the rows are owned elsewhere. Without ByAddress the
// sequence keeps no index of its rows' addresses: its rows are told apart
// by their order (findOrdered), which saves a map entry per row. An
// ordering that takes a Ref on one side is handed the Ref, so that what a
// Ref carries of its row can settle most comparisons.
template <typename Row, typename Ref = std::shared_ptr<const Row>, bool ByAddress = true>
class CRowSequence {
public:
    using RowRef = Ref;

    CRowSequence() = default;
    CRowSequence(const CRowSequence&) = delete;
    CRowSequence& operator=(const CRowSequence&) = delete;
    ~CRowSequence() { clear(); }

    size_t size() const { return root_ ? root_->size : 0; }
    bool empty() const { return !root_; }

    const RowRef& operator[](size_t position) const { return At(position)->row; }

    // Calls each(row) for count rows from position on, in order.
    template <typename Each> void visit(size_t position, size_t count, Each each) const
    {
        if (count == 0 || position >= size()) return;
        for (const Node* n = At(position); n && count > 0; n = Next(n), --count)
            each(n->row);
    }

    // Calls each(ref) for every row in order; each may change what the
    // sequence holds of a row, even for another row, but not where it sits
    // in the order.
    template <typename Each> void update(Each each)
    {
        if (!root_) return;
        for (Node* n = const_cast<Node*>(At(0)); n; n = const_cast<Node*>(Next(n))) {
            const Row* before = std::to_address(n->row);
            each(n->row);
            if constexpr (ByAddress) {
                if (std::to_address(n->row) == before) continue;
                byRow_.erase(before);
                byRow_[std::to_address(n->row)] = n;
            }
        }
    }

    // The position of the row; size() when absent.
    size_t find(const Row* row) const
    {
        static_assert(ByAddress, "a sequence without the address index finds by order");
        auto it = byRow_.find(row);
        if (it == byRow_.end()) return size();
        const Node* n = it->second;
        size_t position = Size(n->left);
        for (; n->parent; n = n->parent)
            if (n == n->parent->right) position += Size(n->parent->left) + 1;
        return position;
    }

    // The position of the row, found by its place in the order before(a, b)
    // (under which no two rows are equal); size() when absent.
    template <typename Before> size_t findOrdered(const Row& row, Before before) const
    {
        size_t position = 0;
        for (const Node* n = root_; n;) {
            if (RowFirst(before, row, n->row)) {
                n = n->left;
            } else if (RefFirst(before, n->row, row)) {
                position += Size(n->left) + 1;
                n = n->right;
            } else {
                return std::to_address(n->row) == &row ? position + Size(n->left) : size();
            }
        }
        return size();
    }

    // The first position whose row comes after row by before(a, b).
    template <typename Before> size_t upperBound(const Row& row, Before before) const
    {
        size_t position = 0;
        for (Node* n = root_; n;) {
            if (RowFirst(before, row, n->row)) {
                n = n->left;
            } else {
                position += Size(n->left) + 1;
                n = n->right;
            }
        }
        return position;
    }

    void insert(size_t position, RowRef row)
    {
        Node* added = New(std::move(row));
        if constexpr (ByAddress) byRow_[std::to_address(added->row)] = added;
        // Down to the new node's place by priority, counting it in on the
        // way; only what lies below that place is split around it.
        Node* parent = nullptr;
        Node** link = &root_;
        position = std::min(position, size());
        for (Node* n = root_; n && n->priority > added->priority; n = *link) {
            ++n->size;
            parent = n;
            const size_t left = Size(n->left);
            if (position <= left) {
                link = &n->left;
            } else {
                position -= left + 1;
                link = &n->right;
            }
        }
        auto [left, right] = Split(*link, position);
        added->left = left;
        added->right = right;
        added->parent = parent;
        Update(added);
        *link = added;
    }
    void push_back(RowRef row) { insert(size(), std::move(row)); }

    // Replaces the contents with rows, in their order. The nodes sit next
    // to each other in that order, and the tree is the one the same
    // priorities would give by insertion, built along its right spine.
    void assign(std::vector<RowRef> rows)
    {
        clear();
        if (rows.empty()) return;
        if constexpr (ByAddress) byRow_.reserve(rows.size());
        Block& block = blocks_.emplace_back(rows.size());
        // A node leaves the spine once everything below it is known, which
        // is when its subtree's size is final.
        std::vector<Node*> spine;
        auto leave = [&spine](Node*& last) {
            Node* n = spine.back();
            spine.pop_back();
            n->right = last;
            if (last) last->parent = n;
            n->size = 1 + Size(n->left) + Size(last);
            last = n;
        };
        for (RowRef& row : rows) {
            Node* n = &block.nodes[block.used++];
            n->row = std::move(row);
            n->priority = NextPriority();
            if constexpr (ByAddress) byRow_.emplace(std::to_address(n->row), n);
            Node* last = nullptr;
            while (!spine.empty() && spine.back()->priority < n->priority)
                leave(last);
            n->left = last;
            if (last) last->parent = n;
            spine.push_back(n);
        }
        Node* last = nullptr;
        while (!spine.empty())
            leave(last);
        root_ = last;  // its parent stays null from the block
    }

    void erase(size_t position)
    {
        if (position >= size()) return;
        Node* n = root_;
        for (;;) {
            --n->size;
            const size_t left = Size(n->left);
            if (position < left) {
                n = n->left;
            } else if (position == left) {
                break;
            } else {
                position -= left + 1;
                n = n->right;
            }
        }
        Node* joined = Merge(n->left, n->right);
        Node* parent = n->parent;
        if (joined) joined->parent = parent;
        (!parent ? root_ : parent->left == n ? parent->left : parent->right) = joined;
        if constexpr (ByAddress) byRow_.erase(std::to_address(n->row));
        Delete(n);
    }

    void clear()
    {
        root_ = nullptr;
        free_ = nullptr;
        blocks_.clear();
        byRow_.clear();
    }

private:
    struct Node {
        RowRef row{};
        Node* left = nullptr;
        Node* right = nullptr;
        Node* parent = nullptr;
        uint32_t priority = 0;
        size_t size = 1;
    };
    // Nodes come from blocks and go back to a free list, so that a table
    // of many rows makes few allocations.
    struct Block {
        explicit Block(size_t n) : nodes(new Node[n]), capacity(n) {}
        std::unique_ptr<Node[]> nodes;
        size_t capacity;
        size_t used = 0;
    };
    static constexpr size_t kBlockNodes = 256;

    Node* New(RowRef row)
    {
        Node* n = free_;
        if (n) {
            free_ = n->right;
        } else {
            if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity)
                blocks_.emplace_back(kBlockNodes);
            n = &blocks_.back().nodes[blocks_.back().used++];
        }
        *n = Node{std::move(row), nullptr, nullptr, nullptr, NextPriority(), 1};
        return n;
    }
    void Delete(Node* n)
    {
        *n = Node{};
        n->right = free_;
        free_ = n;
    }

    const Node* At(size_t position) const
    {
        const Node* n = root_;
        for (;;) {
            const size_t left = Size(n->left);
            if (position < left) {
                n = n->left;
            } else if (position == left) {
                return n;
            } else {
                position -= left + 1;
                n = n->right;
            }
        }
    }
    // The node after n in order, or null.
    static const Node* Next(const Node* n)
    {
        if (n->right) {
            for (n = n->right; n->left;)
                n = n->left;
            return n;
        }
        while (n->parent && n == n->parent->right)
            n = n->parent;
        return n->parent;
    }
    template <typename Before> static bool RowFirst(Before& before, const Row& a, const Ref& b)
    {
        if constexpr (std::is_invocable_r_v<bool, Before&, const Row&, const Ref&>)
            return before(a, b);
        else
            return before(a, *b);
    }
    template <typename Before> static bool RefFirst(Before& before, const Ref& a, const Row& b)
    {
        if constexpr (std::is_invocable_r_v<bool, Before&, const Ref&, const Row&>)
            return before(a, b);
        else
            return before(*a, b);
    }

    static size_t Size(const Node* n) { return n ? n->size : 0; }
    static void Update(Node* n)
    {
        n->size = 1 + Size(n->left) + Size(n->right);
        if (n->left) n->left->parent = n;
        if (n->right) n->right->parent = n;
    }
    // The first `count` rows and the rest.
    static std::pair<Node*, Node*> Split(Node* n, size_t count)
    {
        if (!n) return {nullptr, nullptr};
        if (Size(n->left) >= count) {
            auto [left, right] = Split(n->left, count);
            n->left = right;
            Update(n);
            if (left) left->parent = nullptr;
            return {left, n};
        }
        auto [left, right] = Split(n->right, count - Size(n->left) - 1);
        n->right = left;
        Update(n);
        if (right) right->parent = nullptr;
        return {n, right};
    }
    static Node* Merge(Node* a, Node* b)
    {
        if (!a || !b) return a ? a : b;
        if (a->priority > b->priority) {
            a->right = Merge(a->right, b);
            Update(a);
            return a;
        }
        b->left = Merge(a, b->left);
        Update(b);
        return b;
    }
    uint32_t NextPriority()
    {
        // xorshift: the shape only needs to look random, not be secret.
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 17;
        seed_ ^= seed_ << 5;
        return seed_;
    }

    Node* root_ = nullptr;
    Node* free_ = nullptr;
    std::vector<Block> blocks_;
    std::unordered_map<const Row*, Node*> byRow_;
    uint32_t seed_ = 0x9E3779B9u;
};

}  // namespace tsrx::host
