#pragma once

// The transmitter's tables: 8317 buckets chosen by the IPv4 address, each a chain with the
// newest entry first, and one list of all entries in insertion order, which is the order of
// iteration (sending to destinations, leaving groups). Entries keep their address while they
// are in the table.

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace transport::impl {

template <typename Entry> class AddressHashTable {
  struct Node {
    uint32_t ip;
    Entry entry;
    Node *bucketPrev = nullptr;
    Node *bucketNext = nullptr;
    typename std::list<Node>::iterator self;
  };

public:
  static constexpr size_t kBuckets = 8317;

  AddressHashTable() : buckets_(kBuckets, nullptr) {}
  AddressHashTable(const AddressHashTable &) = delete;
  AddressHashTable &operator=(const AddressHashTable &) = delete;

  // First entry of the address for which match(entry) holds; null when none.
  template <typename Match> Entry *Find(uint32_t ip, Match &&match) {
    for (Node *n = buckets_[ip % kBuckets]; n != nullptr; n = n->bucketNext) {
      if (n->ip == ip && match(n->entry)) {
        return &n->entry;
      }
    }
    return nullptr;
  }

  Entry &Insert(uint32_t ip, Entry entry) {
    order_.push_back(Node{ip, std::move(entry), nullptr, nullptr, {}});
    Node &node = order_.back();
    node.self = std::prev(order_.end());
    Node *&head = buckets_[ip % kBuckets];
    node.bucketNext = head;
    if (head != nullptr) {
      head->bucketPrev = &node;
    }
    head = &node;
    return node.entry;
  }

  template <typename Match> bool Erase(uint32_t ip, Match &&match) {
    Node *&head = buckets_[ip % kBuckets];
    for (Node *n = head; n != nullptr; n = n->bucketNext) {
      if (n->ip == ip && match(n->entry)) {
        if (n->bucketPrev != nullptr) {
          n->bucketPrev->bucketNext = n->bucketNext;
        } else {
          head = n->bucketNext;
        }
        if (n->bucketNext != nullptr) {
          n->bucketNext->bucketPrev = n->bucketPrev;
        }
        order_.erase(n->self);
        return true;
      }
    }
    return false;
  }

  void Clear() {
    for (Node &n : order_) {
      buckets_[n.ip % kBuckets] = nullptr;
    }
    order_.clear();
  }

  bool Empty() const { return order_.empty(); }
  size_t Size() const { return order_.size(); }

  // Visits the entries in insertion order.
  template <typename F> void ForEach(F &&f) {
    for (Node &n : order_) {
      f(n.entry);
    }
  }

private:
  std::list<Node> order_;
  std::vector<Node *> buckets_;
};

} // namespace transport::impl
