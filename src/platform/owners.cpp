// Users and groups: the names of owner numbers where an archive is made, and the
// numbers of those names where it is restored.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace kelp::platform {
namespace {

// Runs one reentrant lookup (`getpwuid_r` and its kin) with a buffer that grows
// while the lookup asks for more (ERANGE), and reads the found record with `read`
// while the buffer it points into lives.
template <class Record, class Lookup, class Read>
auto look_up(const Lookup& lookup, const Read& read) -> std::optional<decltype(read(std::declval<Record&>()))> {
  std::vector<char> buffer(4096);
  for (;;) {
    Record record{};
    Record* found = nullptr;
    const int code = lookup(&record, buffer.data(), buffer.size(), &found);
    if (code == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (code != 0 || found == nullptr) return std::nullopt;
    return read(record);
  }
}

}  // namespace

std::optional<std::string> user_name(std::uint32_t id) {
  return look_up<struct passwd>([id](auto... out) { return ::getpwuid_r(id, out...); },
                                [](const struct passwd& user) { return std::string(user.pw_name); });
}

std::optional<std::string> group_name(std::uint32_t id) {
  return look_up<struct group>([id](auto... out) { return ::getgrgid_r(id, out...); },
                               [](const struct group& group) { return std::string(group.gr_name); });
}

std::optional<std::uint32_t> user_id(const std::string& name) {
  return look_up<struct passwd>([&name](auto... out) { return ::getpwnam_r(name.c_str(), out...); },
                                [](const struct passwd& user) { return static_cast<std::uint32_t>(user.pw_uid); });
}

std::optional<std::uint32_t> group_id(const std::string& name) {
  return look_up<struct group>([&name](auto... out) { return ::getgrnam_r(name.c_str(), out...); },
                               [](const struct group& group) { return static_cast<std::uint32_t>(group.gr_gid); });
}

bool may_set_any_owner() { return ::geteuid() == 0; }

}  // namespace kelp::platform
