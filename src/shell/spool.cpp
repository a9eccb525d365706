#include "shell/spool.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "support/blake3.hpp"
#include "support/text.hpp"

namespace kelp::shell {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t LOCK_WAIT_SECONDS = 119;  // a wait fails after more whole seconds
constexpr auto RETRY_INTERVAL = 50ms;
// Items of one selection arrive while their helpers start; the collector waits
// until none has come for this long.
constexpr auto SETTLE_TIME = 700ms;
constexpr std::int64_t COLLECTION_SECONDS = 9;  // collection stops after more whole seconds
// An item this old was left by a helper that died before anyone collected it.
constexpr auto STALE_AGE = std::chrono::seconds(60);

constexpr std::string_view ITEM_EXTENSION = ".item";
// The folder of the spools in the user's folder.
constexpr const char* SPOOLS = "kelp-shell";

std::int64_t whole_seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

bool is_item_name(std::string_view name) {
  return name.size() > ITEM_EXTENSION.size() && name.ends_with(ITEM_EXTENSION);
}

std::vector<std::string> item_names(const platform::PrivateFolder& spool) {
  std::vector<std::string> items;
  for (std::string& name : platform::list_folder(spool).value_or(std::vector<std::string>{})) {
    if (is_item_name(name)) items.push_back(std::move(name));
  }
  return items;
}

// Whether this helper collects: it holds the lock and its item is still there.
// False when another helper has taken the item.
Result<bool> wait_for_turn(int lock, const platform::PrivateFolder& spool, const std::string& own_item) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    const platform::LockState state =
        KELP_TRY(platform::try_lock_exclusive(lock).context("locking the multi-select spool"));
    if (state == platform::LockState::Taken) return platform::has_entry(spool, own_item);
    if (!platform::has_entry(spool, own_item)) return false;
    if (whole_seconds_since(start) > LOCK_WAIT_SECONDS) {
      return fail("timed out waiting for another kelp window (" + spool.path.string() + ")");
    }
    std::this_thread::sleep_for(RETRY_INTERVAL);
  }
}

// Waits until the other helpers of the selection have written their items.
void let_items_settle(const platform::PrivateFolder& spool) {
  const Clock::time_point start = Clock::now();
  Clock::time_point last_change = start;
  std::size_t count = item_names(spool).size();
  while (Clock::now() - last_change < SETTLE_TIME && whole_seconds_since(start) <= COLLECTION_SECONDS) {
    std::this_thread::sleep_for(RETRY_INTERVAL);
    const std::size_t now_counted = item_names(spool).size();
    if (now_counted != count) {
      count = now_counted;
      last_change = Clock::now();
    }
  }
}

bool is_stale(std::chrono::system_clock::time_point written) {
  return std::chrono::system_clock::now() - written > STALE_AGE;
}

// The item's path, which it gives up by being deleted: an item whose deletion
// fails may be another collector's, and each item belongs to one archive.
std::optional<std::filesystem::path> take_item(const platform::PrivateFolder& spool, const std::string& name) {
  const auto item = platform::read_own_file(spool, name);
  if (!item || !*item) return std::nullopt;
  if (is_stale((*item)->modified)) {
    (void)platform::remove_file(spool, name);
    return std::nullopt;
  }
  if (!is_valid_utf8((*item)->content) || !platform::remove_file(spool, name)) return std::nullopt;
  return std::filesystem::path(std::move((*item)->content));
}

std::vector<std::filesystem::path> take_items(const platform::PrivateFolder& spool) {
  std::vector<std::filesystem::path> selection;
  for (const std::string& name : item_names(spool)) {
    if (auto path = take_item(spool, name)) selection.push_back(std::move(*path));
  }
  std::ranges::sort(selection);
  const auto repeated = std::ranges::unique(selection);
  selection.erase(repeated.begin(), repeated.end());
  return selection;
}

// Writes the item under a temporary name first, so that a collector never reads
// it half-written. Returns the item's name.
Result<std::string> write_own_item(const platform::PrivateFolder& spool, const std::filesystem::path& item) {
  const std::string text = item.string();
  if (!is_valid_utf8(text)) return fail(text + ": name is not valid Unicode");
  const std::string number = std::to_string(platform::process_number());
  const std::string own_item = number + std::string(ITEM_EXTENSION);
  KELP_TRY(platform::replace_file(spool, own_item, text, number + ".tmp").with_context([&] {
    return "writing " + (spool.path / own_item).string();
  }));
  return own_item;
}

// The spool folder `name` in the user's folder `base`, reached through folders that
// only this user can change, each checked once: from then on the spool is used
// through its descriptor alone.
Result<platform::PrivateFolder> open_spool_in(const std::filesystem::path& base, const std::string& name) {
  const platform::PrivateFolder user = KELP_TRY(platform::open_private_folder(base));
  const platform::PrivateFolder spools = KELP_TRY(platform::open_private_folder(user, SPOOLS));
  return platform::open_private_folder(spools, name);
}

Result<platform::PrivateFolder> open_spool(const std::filesystem::path& item) {
  const auto base = platform::user_folder();
  if (!base) {
    return fail("no folder for the multi-select spool (XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME are not absolute "
                "paths)");
  }
  const std::string name = spool_name(item);
  return open_spool_in(*base, name).with_context([&] { return "creating " + (*base / SPOOLS / name).string(); });
}

}  // namespace

std::string spool_name(const std::filesystem::path& item) {
  const std::filesystem::path& folder = item.has_relative_path() ? item.parent_path() : item;
  const Digest digest = blake3(as_bytes(ascii_lower(lossy_utf8(folder.string()))));
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name;
  for (std::size_t i = 0; i < 8; ++i) {
    name += HEX[digest[i] >> 4];
    name += HEX[digest[i] & 15];
  }
  return name;
}

Result<std::optional<std::vector<std::filesystem::path>>> gather_selection(const std::filesystem::path& item) {
  const platform::PrivateFolder spool = KELP_TRY(open_spool(item));
  const std::string own_item = KELP_TRY(write_own_item(spool, item));
  // The lock is held until the items are taken; closing the file releases it.
  const Result<UniqueFd> lock = platform::open_lock_file(spool, "lock").context("locking the multi-select spool");
  const Result<bool> collecting = lock ? wait_for_turn(lock->get(), spool, own_item) : fail(lock.error());
  if (!collecting) {
    // A window that reports a failure must not have its item archived by another.
    (void)platform::remove_file(spool, own_item);
    return fail(collecting.error());
  }
  if (!*collecting) return std::nullopt;
  let_items_settle(spool);
  std::vector<std::filesystem::path> selection = take_items(spool);
  if (selection.empty()) selection.push_back(item);
  return selection;
}

}  // namespace kelp::shell
