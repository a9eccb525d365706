// add, extract-here, extract-to, test and list: the commands of the command line,
// run with their defaults on the selected items.
#include <set>
#include <string>
#include <system_error>

#include "archive/archive.hpp"
#include "create/create.hpp"
#include "create/options.hpp"
#include "extract/extract.hpp"
#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "shell/console.hpp"
#include "shell/naming.hpp"
#include "shell/operations.hpp"
#include "shell/spool.hpp"

namespace kelp::shell {

namespace {

// Caps the names quoted in a conflict message; the rest are counted. With 7 conflicts, five are
// quoted and ", and 2 more" follows.
constexpr std::size_t CONFLICTS_NAMED = 5;

using ArchiveOperation = Result<void> (*)(const std::filesystem::path& archive);

// Runs `operation` on each path. With several paths a failure is reported at once
// and the next path is taken; the first failure is the run's.
Result<void> for_each_archive(const std::vector<std::filesystem::path>& paths, ArchiveOperation operation) {
  // An empty list has to fail here: the loop below would not run and the function would report
  // success.
  if (paths.empty()) return fail("no path given");
  std::optional<Error> first_error;
  for (const auto& given : paths) {
    const auto absolute = absolute_path(given);
    Result<void> done = absolute ? operation(*absolute) : fail(absolute.error());
    if (done) continue;
    // Asked to stop, the helper stops rather than going on with the next archive.
    if (paths.size() == 1 || platform::interrupt_signal() != 0) return done;
    // With several paths the report has to say which archive failed. `value_or(given)` falls back
    // to the path as it was typed when making it absolute was itself what failed.
    Error error = std::move(done.error()).context(absolute.value_or(given).string());
    complain(render_report(error));
    // The error is moved from only after it has been rendered above. Later failures are printed
    // but not kept, so a run whose 2nd and 4th archives fail returns the 2nd one's error.
    if (!first_error) first_error = std::move(error);
  }
  if (first_error) return fail(std::move(*first_error));
  return {};
}

// The folder the archive lies in, once the archive is known to be a file.
Result<std::filesystem::path> folder_of_archive(const std::filesystem::path& archive) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(archive, error)) return fail(archive.string() + " is not a file");
  std::filesystem::path folder = archive.parent_path();
  // Callers rely on the `final_name` test: `extract_to_one` dereferences the final name without
  // checking it again.
  if (!platform::final_name(archive) || !std::filesystem::is_directory(folder, error)) {
    return fail("archive has no parent folder");
  }
  return folder;
}

// Both extract commands go through here, so they differ in the folder they pass and not in how the
// archive is unpacked.
Result<void> extract_whole(const std::filesystem::path& archive, const std::filesystem::path& folder) {
  return extract::run_extract(archive, folder, extract::DEFAULT_CACHE_UNITS, true, {});
}

// The first component of every member's output path, sorted. A member whose
// path cannot be written is left to extraction to report. The archive is read
// as extraction reads it, past an interrupted append.
Result<std::set<std::string>> top_level_names(const std::filesystem::path& archive) {
  const archive::Archive opened = KELP_TRY(archive::open_archive_or_last_version(archive));
  std::set<std::string> names;
  for (const archive::Entry& entry : opened.index.entries) {
    const auto relative = platform::output_path(entry.path);
    // The set folds members of one folder together: "docs/a.txt" and "docs/b.txt" give a single
    // "docs", which is looked up on disk once.
    if (relative && !relative->empty()) names.insert(relative->begin()->string());
  }
  return names;
}

// Three conflicts a, b and c give "a", "b", "c", each in its own quotes.
std::string conflict_list(const std::vector<std::string>& conflicts) {
  std::string text;
  for (std::size_t i = 0; i < conflicts.size() && i < CONFLICTS_NAMED; ++i) {
    text += (i == 0 ? "\"" : ", \"") + conflicts[i] + "\"";
  }
  if (conflicts.size() > CONFLICTS_NAMED) text += ", and " + std::to_string(conflicts.size() - CONFLICTS_NAMED) + " more";
  return text;
}

// Looks for conflicts before anything is written, so a refusal leaves the folder as it was.
// Checking the first components is enough: if "docs" does not exist in the folder, nothing below
// "docs" can exist there either.
Result<void> extract_here_one(const std::filesystem::path& archive) {
  const std::filesystem::path folder = KELP_TRY(folder_of_archive(archive));
  std::vector<std::string> conflicts;
  for (const std::string& name : KELP_TRY(top_level_names(archive))) {
    if (platform::identity_at(folder / name)) conflicts.push_back(name);
  }
  if (!conflicts.empty()) {
    return fail("nothing extracted: " + conflict_list(conflicts) + " already exist(s) in " + folder.string() +
                " (use \"Extract to folder\" instead, nothing is overwritten)");
  }
  say("kelp: " + archive.string() + " \u2192 " + folder.string() + "\n");
  return extract_whole(archive, folder);
}

// Extracts into a folder newly created for this archive. An archive "photos.kelp" goes to
// "photos", or to "photos (2)" when that name is taken.
Result<void> extract_to_one(const std::filesystem::path& archive) {
  const std::filesystem::path folder = KELP_TRY(folder_of_archive(archive));
  // The dereference depends on `folder_of_archive` having succeeded just above, since it fails for
  // a path without a final name.
  const std::string base = extract_folder_name(*platform::final_name(archive));
  const std::filesystem::path out = KELP_TRY(reserve_free_name(folder, base, "", platform::create_new_folder));
  say("kelp: " + archive.string() + " \u2192 " + out.string() + "/\n");
  auto extracted = extract_whole(archive, out);
  // The whole folder can be removed because it was created for this extraction. An error while
  // removing it is dropped, so the caller gets the reason the extraction failed.
  if (!extracted) {
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
  }
  return extracted;
}

// The path is printed before the work starts, so whatever the test prints or reports comes after
// the name of its archive.
Result<void> test_one(const std::filesystem::path& archive) {
  say("kelp: testing " + archive.string() + "\n");
  return extract::run_test(archive);
}

Result<void> list_one(const std::filesystem::path& archive) {
  say("kelp: " + archive.string() + "\n");
  return archive::run_list(archive);
}

// Makes the paths absolute and reads the metadata of each, stopping at the first failure. `add`
// calls this before it reserves a name, so a mistyped path leaves no archive file behind.
Result<std::vector<std::filesystem::path>> existing_items(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> items;
  for (const auto& given : paths) {
    std::filesystem::path item = KELP_TRY(absolute_path(given).with_context([&] { return given.string(); }));
    KELP_TRY(platform::read_metadata(item).with_context([&] { return item.string(); }));
    items.push_back(std::move(item));
  }
  return items;
}

// Expects `archive` to be the file `add` has just reserved. That file already exists before
// creation starts, so it is removed on failure; otherwise an unusable file would keep the name
// occupied.
Result<void> create_archive(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& items) {
  auto created = create::run_create(create::resolve_options({.archive = archive, .inputs = items}, {}));
  if (!created) {
    platform::remove_file(archive);
    return fail(std::move(created.error()));
  }
  say("created " + archive.string() + "\n");
  return {};
}

}  // namespace

// Checks the items, gathers, picks folder and name, reserves the file, then fills it. The order
// matters: the name depends on the final selection, and nothing is created on disk for the archive
// until the selection is settled.
Result<AddEnding> add(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return fail("no path given");
  std::vector<std::filesystem::path> selection = KELP_TRY(existing_items(paths));
  // A lone path may be one part of a larger selection, so it goes through `gather_selection`. An
  // empty result means another window takes the item, and this run ends successfully without
  // creating an archive.
  if (selection.size() == 1) {
    auto gathered = KELP_TRY(gather_selection(selection.front()));
    if (!gathered) {
      say("kelp: " + selection.front().string() + " is added to the archive another kelp window is creating\n");
      return AddEnding::JoinedAnother;
    }
    selection = std::move(*gathered);
  }
  const ArchivePlace place = KELP_TRY(archive_place(selection));
  const std::filesystem::path archive =
      KELP_TRY(reserve_free_name(place.folder, place.name, ".kelp", platform::create_new_file));
  // The size is tested again because gathering may have turned one path into several.
  if (selection.size() == 1) {
    say("kelp: " + selection.front().string() + " \u2192 " + archive.string() + "\n");
  } else {
    say("kelp: " + std::to_string(selection.size()) + " items in " + place.folder.string() + " \u2192 " +
        archive.string() + "\n");
  }
  KELP_TRY(create_archive(archive, selection));
  return AddEnding::Created;
}

// Archives are handled in order, so an earlier one can cause a conflict for a later one: if two in
// the same folder both hold "docs", the second is refused.
Result<void> extract_here(const std::vector<std::filesystem::path>& paths) {
  return for_each_archive(paths, extract_here_one);
}

// Each archive reserves its own folder, so giving the same archive twice fills two folders, the
// second with a higher number.
Result<void> extract_to(const std::vector<std::filesystem::path>& paths) {
  return for_each_archive(paths, extract_to_one);
}

Result<void> test(const std::vector<std::filesystem::path>& paths) { return for_each_archive(paths, test_one); }

Result<void> list(const std::vector<std::filesystem::path>& paths) { return for_each_archive(paths, list_one); }

}  // namespace kelp::shell
