/*
 * Finds a likely replacement for a member name that matched nothing, first by path suffix and,
 * when no path ends that way, by a bounded edit distance over the entries.
 */
#include "extract/member_hints.hpp"

#include <algorithm>
#include <optional>

namespace kelp::extract {
namespace {

constexpr std::size_t EXAMPLES = 3;

// The edit distance of `a` and `b` when it is at most `bound`, else nothing.
std::optional<std::size_t> distance_within(std::string_view a, std::string_view b, std::size_t bound) {
  if (std::max(a.size(), b.size()) - std::min(a.size(), b.size()) > bound) return std::nullopt;
  // One row of the edit-distance table is enough: before step i, row[j] is the distance between
  // the first i - 1 characters of `a` and the first j of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t smallest = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      smallest = std::min(smallest, row[j]);
    }
    // Later rows cannot fall below this row's smallest value, so the result would exceed `bound`
    // too.
    if (smallest > bound) return std::nullopt;
  }
  if (row[b.size()] > bound) return std::nullopt;
  return row[b.size()];
}

}  // namespace

const archive::Entry* likely_meant(std::string_view member, const std::vector<archive::Entry>& entries) {
  for (const archive::Entry& entry : entries) {
    const std::string_view path = entry.path;
    // The '/' test keeps "b.txt" from matching "ab.txt"; the strict size test keeps its index from
    // wrapping below zero.
    if (path.size() > member.size() && path.ends_with(member) && path[path.size() - member.size() - 1] == '/') {
      return &entry;
    }
  }
  const archive::Entry* nearest = nullptr;
  // A quarter of the length: 12 characters allow 3 slips, fewer than 8 allow 1.
  std::size_t bound = std::max<std::size_t>(1, member.size() / 4);
  for (const archive::Entry& entry : entries) {
    if (const auto distance = distance_within(member, entry.path, bound)) {
      nearest = &entry;
      if (*distance == 0) break;
      // A later entry must be strictly nearer, so the first of equals stays; 0 has already left
      // the loop, so this cannot wrap.
      bound = *distance - 1;
    }
  }
  return nearest;
}

std::string naming_examples(const std::vector<archive::Entry>& entries) {
  std::string hint = "members are named as `kelp l` lists them: ";
  for (std::size_t i = 0; i < entries.size() && i < EXAMPLES; ++i) hint += (i == 0 ? "" : ", ") + entries[i].path;
  return hint;
}

}  // namespace kelp::extract
