// Items that arrive in any order, released strictly in sequence: first, first + 1, ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace kelp {

template <class T>
class InOrder {
 public:
  explicit InOrder(std::uint64_t first = 0) : next_(first) {}
  // Holds item `number` until every earlier number has been released.
  void put(std::uint64_t number, T item) { waiting_.emplace(number, std::move(item)); }

  // The next item in sequence, if it has arrived.
  [[nodiscard]] std::optional<T> next() {
    auto node = waiting_.extract(next_);
    if (node.empty()) return std::nullopt;
    ++next_;
    return std::optional<T>(std::in_place, std::move(node.mapped()));
  }

  // Whether items are held back because an earlier one is missing.
  [[nodiscard]] bool holding() const { return !waiting_.empty(); }

 private:
  std::map<std::uint64_t, T> waiting_;
  std::uint64_t next_ = 0;
};

}  // namespace kelp
