#include "shell/spool.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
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

std::int64_t whole_seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

bool is_item_name(std::string_view name) {
  return name.size() > ITEM_EXTENSION.size() && name.ends_with(ITEM_EXTENSION);
}

std::vector<std::filesystem::path> item_files(const std::filesystem::path& spool) {
  std::vector<std::filesystem::path> items;
  for (const std::string& name : platform::list_folder(spool).value_or(std::vector<std::string>{})) {
    if (is_item_name(name)) items.push_back(spool / name);
  }
  return items;
}

bool is_present(const std::filesystem::path& path) { return platform::identity_at(path).has_value(); }

// Whether this helper collects: it holds the lock and its item is still there.
// False when another helper has taken the item.
Result<bool> wait_for_turn(int lock, const std::filesystem::path& own_item, const std::filesystem::path& spool) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    const platform::LockState state =
        KELP_TRY(platform::try_lock_exclusive(lock).context("locking the multi-select spool"));
    if (state == platform::LockState::Taken) return is_present(own_item);
    if (!is_present(own_item)) return false;
    if (whole_seconds_since(start) > LOCK_WAIT_SECONDS) {
      return fail("timed out waiting for another kelp window (" + spool.string() + ")");
    }
    std::this_thread::sleep_for(RETRY_INTERVAL);
  }
}

// Waits until the other helpers of the selection have written their items.
void let_items_settle(const std::filesystem::path& spool) {
  const Clock::time_point start = Clock::now();
  Clock::time_point last_change = start;
  std::size_t count = item_files(spool).size();
  while (Clock::now() - last_change < SETTLE_TIME && whole_seconds_since(start) <= COLLECTION_SECONDS) {
    std::this_thread::sleep_for(RETRY_INTERVAL);
    const std::size_t now_counted = item_files(spool).size();
    if (now_counted != count) {
      count = now_counted;
      last_change = Clock::now();
    }
  }
}

bool is_stale(std::filesystem::file_time_type written) {
  return std::filesystem::file_time_type::clock::now() - written > STALE_AGE;
}

// The item's path, which it gives up by being deleted: an item whose deletion
// fails may be another collector's, and each item belongs to one archive.
std::optional<std::filesystem::path> take_item(const std::filesystem::path& item) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(item, error);
  if (error) return std::nullopt;
  if (is_stale(written)) {
    platform::remove_file(item);
    return std::nullopt;
  }
  const auto text = platform::read_text_file(item);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  if (!std::filesystem::remove(item, error) || error) return std::nullopt;
  return std::filesystem::path(*text);
}

std::vector<std::filesystem::path> take_items(const std::filesystem::path& spool) {
  std::vector<std::filesystem::path> selection;
  for (const auto& item : item_files(spool)) {
    if (auto path = take_item(item)) selection.push_back(std::move(*path));
  }
  std::ranges::sort(selection);
  const auto repeated = std::ranges::unique(selection);
  selection.erase(repeated.begin(), repeated.end());
  return selection;
}

// Writes the item under a temporary name first, so that a collector never reads
// it half-written.
Result<std::filesystem::path> write_own_item(const std::filesystem::path& spool, const std::filesystem::path& item) {
  const std::string text = item.string();
  if (!is_valid_utf8(text)) return fail(text + ": name is not valid Unicode");
  const std::string number = std::to_string(platform::process_number());
  const std::filesystem::path own_item = spool / (number + std::string(ITEM_EXTENSION));
  KELP_TRY(platform::replace_file(own_item, text, spool / (number + ".tmp")).context("writing " + own_item.string()));
  return own_item;
}

// The spool folders of all users share one folder; each spool is its user's alone,
// so no one else can read or add items.
Result<void> make_spool(const std::filesystem::path& spool) {
  KELP_TRY(platform::make_folders(spool.parent_path().parent_path()));
  KELP_TRY(platform::make_shared_folder(spool.parent_path()));
  return platform::make_private_folder(spool);
}

}  // namespace

std::filesystem::path spool_folder(const std::filesystem::path& item) {
  const std::filesystem::path& folder = item.has_relative_path() ? item.parent_path() : item;
  const Digest digest = blake3(as_bytes(ascii_lower(lossy_utf8(folder.string()))));
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name;
  for (std::size_t i = 0; i < 8; ++i) {
    name += HEX[digest[i] >> 4];
    name += HEX[digest[i] & 15];
  }
  return platform::temporary_folder() / "kelp-shell" / name;
}

Result<std::optional<std::vector<std::filesystem::path>>> gather_selection(const std::filesystem::path& item) {
  const std::filesystem::path spool = spool_folder(item);
  KELP_TRY(make_spool(spool).with_context([&] { return "creating " + spool.string(); }));
  const std::filesystem::path own_item = KELP_TRY(write_own_item(spool, item));
  // The lock is held until the items are taken; closing the file releases it.
  const Result<UniqueFd> lock = platform::open_lock_file(spool / "lock").context("locking the multi-select spool");
  const Result<bool> collecting = lock ? wait_for_turn(lock->get(), own_item, spool) : fail(lock.error());
  if (!collecting) {
    // A window that reports a failure must not have its item archived by another.
    platform::remove_file(own_item);
    return fail(collecting.error());
  }
  if (!*collecting) return std::nullopt;
  let_items_settle(spool);
  std::vector<std::filesystem::path> selection = take_items(spool);
  if (selection.empty()) selection.push_back(item);
  return selection;
}

}  // namespace kelp::shell
