#pragma once
// The rows of a table view in their order, with every operation a view
// makes per change in logarithmic time: the row at a position, the
// position of a row by its key, insertion before a position or by an
// ordering, removal. (An implicit treap with parent links.) Each row is
// held once and found by its address.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace tsrx::host {

template <typename Row> class CRowSequence {
public:
    using RowRef = std::shared_ptr<const Row>;

    CRowSequence() = default;
    CRowSequence(const CRowSequence&) = delete;
    CRowSequence& operator=(const CRowSequence&) = delete;
    ~CRowSequence() { clear(); }

    size_t size() const { return root_ ? root_->size : 0; }
    bool empty() const { return !root_; }

    const RowRef& operator[](size_t position) const
    {
        Node* n = root_;
        for (;;) {
            const size_t left = Size(n->left);
            if (position < left) {
                n = n->left;
            } else if (position == left) {
                return n->row;
            } else {
                position -= left + 1;
                n = n->right;
            }
        }
    }

    // The position of the row; size() when absent.
    size_t find(const Row* row) const
    {
        auto it = byRow_.find(row);
        if (it == byRow_.end()) return size();
        const Node* n = it->second;
        size_t position = Size(n->left);
        for (; n->parent; n = n->parent)
            if (n == n->parent->right) position += Size(n->parent->left) + 1;
        return position;
    }

    // The first position whose row comes after row by before(a, b).
    template <typename Before> size_t upperBound(const Row& row, Before before) const
    {
        size_t position = 0;
        for (Node* n = root_; n;) {
            if (before(row, *n->row)) {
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
        Node* added = new Node{std::move(row), nullptr, nullptr, nullptr, NextPriority(), 1};
        byRow_[added->row.get()] = added;
        if (position >= size()) {
            // At the end, the usual case: down the right spine to the new
            // node's place by priority, all of what lies below going left.
            Node* parent = nullptr;
            Node* below = root_;
            for (; below && below->priority > added->priority; below = below->right) {
                ++below->size;
                parent = below;
            }
            added->left = below;
            added->parent = parent;
            Update(added);
            (parent ? parent->right : root_) = added;
            return;
        }
        auto [left, right] = Split(root_, position);
        root_ = Merge(Merge(left, added), right);
        root_->parent = nullptr;
    }
    void push_back(RowRef row) { insert(size(), std::move(row)); }

    void erase(size_t position)
    {
        auto [left, rest] = Split(root_, position);
        auto [gone, right] = Split(rest, 1);
        if (gone) {
            byRow_.erase(gone->row.get());
            delete gone;
        }
        root_ = Merge(left, right);
        if (root_) root_->parent = nullptr;
    }

    void clear()
    {
        Free(root_);
        root_ = nullptr;
        byRow_.clear();
    }

private:
    struct Node {
        RowRef row;
        Node* left;
        Node* right;
        Node* parent;
        uint32_t priority;
        size_t size;
    };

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
    static void Free(Node* n)
    {
        if (!n) return;
        Free(n->left);
        Free(n->right);
        delete n;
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
    std::unordered_map<const Row*, Node*> byRow_;
    uint32_t seed_ = 0x9E3779B9u;
};

}  // namespace tsrx::host
