// Users and groups: the names of owner numbers where an archive is made, and the
// numbers of those names where it is restored.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.hpp"

namespace kelp::platform {
namespace {

// The reentrant lookups need a buffer; ERANGE asks for a larger one.
template <class Record, class Lookup>
std::optional<Record> look_up(const Lookup& lookup) {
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
    return record;
  }
}

}  // namespace

std::optional<std::string> user_name(std::uint32_t id) {
  std::string name;
  const auto found = look_up<struct passwd>([&](struct passwd* record, char* buffer, std::size_t size,
                                                struct passwd** result) {
    const int code = ::getpwuid_r(id, record, buffer, size, result);
    if (code == 0 && *result != nullptr) name = record->pw_name;
    return code;
  });
  if (!found) return std::nullopt;
  return name;
}

std::optional<std::string> group_name(std::uint32_t id) {
  std::string name;
  const auto found = look_up<struct group>([&](struct group* record, char* buffer, std::size_t size,
                                               struct group** result) {
    const int code = ::getgrgid_r(id, record, buffer, size, result);
    if (code == 0 && *result != nullptr) name = record->gr_name;
    return code;
  });
  if (!found) return std::nullopt;
  return name;
}

std::optional<std::uint32_t> user_id(const std::string& name) {
  const auto found = look_up<struct passwd>([&](struct passwd* record, char* buffer, std::size_t size,
                                                struct passwd** result) {
    return ::getpwnam_r(name.c_str(), record, buffer, size, result);
  });
  if (!found) return std::nullopt;
  return found->pw_uid;
}

std::optional<std::uint32_t> group_id(const std::string& name) {
  const auto found = look_up<struct group>([&](struct group* record, char* buffer, std::size_t size,
                                               struct group** result) {
    return ::getgrnam_r(name.c_str(), record, buffer, size, result);
  });
  if (!found) return std::nullopt;
  return found->gr_gid;
}

bool may_set_any_owner() { return ::geteuid() == 0; }

}  // namespace kelp::platform
