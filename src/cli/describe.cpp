// The parser's definition walked into `CommandLineInfo`.
#include <map>

#include "cli/definition.hpp"
#include "cli/docs.hpp"
#include "xform/recompress.hpp"

namespace kelp::cli {
namespace {

// Keeps the order of the table, so completion offers the values in the order the definition lists
// them.
template <class T>
std::vector<std::string> names_of(const std::vector<std::pair<std::string, T>>& names) {
  std::vector<std::string> out;
  for (const auto& entry : names) out.push_back(entry.first);
  return out;
}

// How each value name of the definition is completed; a name missing here is
// plain text.
struct Completion {
  ValueKind kind;
  // Filled for Choice, ChoiceList and CommandName, and empty for the other kinds.
  std::vector<std::string> choices;
};
// The keys must match the positional names and type_name() texts of the definition letter for
// letter. PATTERN, SIZE, NAME and VERSION have no entry and so stay Text; renaming a value there
// without renaming it here would quietly do the same to it.
std::map<std::string, Completion> completions(const std::vector<std::string>& command_names) {
  return {
      {"ARCHIVE", {ValueKind::Archive, {}}},
      {"INPUTS", {ValueKind::Path, {}}},
      {"PATHS", {ValueKind::Path, {}}},
      {"OUT", {ValueKind::Folder, {}}},
      {"FILE", {ValueKind::Path, {}}},
      {"MEMBERS", {ValueKind::Member, {}}},
      {"CHUNKING", {ValueKind::Choice, names_of(cli::CHUNKING_NAMES)}},
      {"OP", {ValueKind::Choice, names_of(cli::SHELL_OP_NAMES)}},
      {"RECOMPRESS", {ValueKind::ChoiceList, {xform::RECOMPRESS_WORDS.begin(), xform::RECOMPRESS_WORDS.end()}}},
      {"COMMAND", {ValueKind::CommandName, command_names}},
      {"THREADS", {ValueKind::Number, {}}},
      {"LEVEL", {ValueKind::Number, {}}},
      {"PACK_MIB", {ValueKind::Number, {}}},
      {"CDC_AVG_KIB", {ValueKind::Number, {}}},
      {"CACHE_PACKS", {ValueKind::Number, {}}},
  };
}

ArgumentInfo describe_option(const CLI::Option& option, const std::map<std::string, Completion>& kinds) {
  ArgumentInfo info;
  info.help = option.get_description();
  info.default_value = option.get_default_str();
  if (option.get_positional()) {
    info.value_name = option.get_name(true, false);
    info.required = option.get_required();
    // A positional bound to a list, such as MEMBERS, may take more than one value, while ARCHIVE
    // takes one.
    info.repeats = option.get_expected_max() > 1;
  } else {
    for (const std::string& name : option.get_snames()) info.names.push_back("-" + name);
    for (const std::string& name : option.get_lnames()) info.names.push_back("--" + name);
    info.value_name = option.get_type_name();
  }
  for (const CLI::Option* other : option.get_excludes()) info.excludes.push_back(other->get_name());
  // A flag has an empty value name, which is not in the table, so it keeps the default kind Text.
  if (const auto known = kinds.find(info.value_name); known != kinds.end()) {
    info.kind = known->second.kind;
    info.choices = known->second.choices;
  }
  return info;
}

// Appends to the given lists in the order the options were added. With a null `positionals`,
// positional arguments are dropped, which suits the program itself as it defines none.
void describe_options(const CLI::App& app, const std::map<std::string, Completion>& kinds,
                      std::vector<ArgumentInfo>& options, std::vector<ArgumentInfo>* positionals) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;  // hidden
    if (option->get_positional()) {
      if (positionals != nullptr) positionals->push_back(describe_option(*option, kinds));
    } else {
      options.push_back(describe_option(*option, kinds));
    }
  }
}

}  // namespace

CommandLineInfo describe_command_line() {
  // Built only to be read, never to parse. The strings are copied into the result, so nothing in
  // it refers to this object once the function returns.
  const cli::Definition definition;
  const CLI::App& app = definition.app;
  // The names are gathered in a pass of their own because the table needs them before any option
  // is described: COMMAND of `kelp help` completes to them. The shell command is hidden and so is
  // not among them.
  std::vector<std::string> visible;
  for (const CLI::App* command : app.get_subcommands({})) {
    if (!command->get_group().empty()) visible.push_back(command->get_name());
  }
  const auto kinds = completions(visible);

  CommandLineInfo info{.program = app.get_name(), .about = app.get_description(), .version = cli::VERSION_TEXT};
  describe_options(app, kinds, info.options, nullptr);
  // Hidden commands are kept here and marked, so that the users of the result decide what to do
  // with them.
  for (const CLI::App* command : app.get_subcommands({})) {
    CommandInfo described{.name = command->get_name(), .help = command->get_description(),
                          .hidden = command->get_group().empty()};
    describe_options(*command, kinds, described.options, &described.positionals);
    info.commands.push_back(std::move(described));
  }
  return info;
}

}  // namespace kelp::cli
