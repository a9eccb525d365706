// The manual page: hand-written prose with the generated parts put in at markers.
#include <algorithm>
#include <set>
#include <sstream>

#include "cli/docs.hpp"

namespace kelp::cli {
namespace {

// `text` as roff prints it literally: backslashes escaped, hyphens as the minus
// sign that can be copied into a shell, the two non-ASCII signs of the help texts
// by name.
std::string roff(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with("\u2014")) {
      out += "\\(em";
      i += std::string_view("\u2014").size() - 1;
    } else if (text.substr(i).starts_with("\u2192")) {
      out += "\\(->";
      i += std::string_view("\u2192").size() - 1;
    } else if (text[i] == '\\') {
      out += "\\e";
    } else if (text[i] == '-') {
      out += "\\-";
    } else {
      out += text[i];
    }
  }
  // A line that starts with a dot or a quote would be read as a request.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// Takes raw text and escapes it here. The closing switch returns to roman instead of the font
// before it, so styled strings are joined side by side, not nested or passed through `roff` again.
std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

// A help text as a sentence of the page.
std::string sentence(std::string text) {
  // Runs on raw help text, before escaping. An empty text stays empty instead of becoming a lone
  // full stop.
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// The synopsis form of one command, already escaped. A required, repeating FILE gives "FILE...",
// an optional one "[FILE...]".
std::string usage(const std::string& program, const CommandInfo& command) {
  std::string text = bold(program + " " + command.name);
  if (!command.options.empty()) text += " [" + italic("OPTIONS") + "]";
  for (const ArgumentInfo& positional : command.positionals) {
    std::string argument = italic(positional.value_name);
    if (positional.repeats) argument += "...";
    text += positional.required ? " " : " [";
    text += argument;
    if (!positional.required) text += "]";
  }
  return text;
}

// The names of the program's own options: described once, though every command
// accepts them.
std::set<std::string> program_option_names(const CommandLineInfo& cli) {
  std::set<std::string> names;
  for (const ArgumentInfo& option : cli.options) names.insert(option.names.begin(), option.names.end());
  return names;
}

// A plain, case-sensitive substring search of the help. An empty list of choices counts as fully
// listed.
bool lists_every_choice(const ArgumentInfo& argument) {
  return std::ranges::all_of(argument.choices,
                             [&](const std::string& choice) { return argument.help.find(choice) != std::string::npos; });
}

// One argument as a tagged paragraph: its names and value, then its help.
std::string argument_entry(const ArgumentInfo& argument) {
  std::string tag;
  for (const std::string& name : argument.names) {
    if (!tag.empty()) tag += ", ";
    tag += bold(name);
  }
  // An argument without names, such as a bare positional, is tagged by its value name alone.
  if (!argument.value_name.empty()) {
    if (!tag.empty()) tag += " ";
    tag += italic(argument.value_name);
  }
  // The help is escaped before the styled parts are added, since escaping the finished text would
  // print their font switches literally.
  std::string text = roff(sentence(argument.help));
  // Choices are spelled out only when the help leaves at least one of them unnamed, so the page
  // does not list them twice.
  if (!argument.choices.empty() && argument.kind == ValueKind::Choice && !lists_every_choice(argument)) {
    std::string listed;
    for (const std::string& choice : argument.choices) {
      if (!listed.empty()) listed += ", ";
      listed += bold(choice);
    }
    text += " One of: " + listed + ".";
  }
  if (!argument.default_value.empty()) text += " Default: " + bold(argument.default_value) + ".";
  for (const std::string& other : argument.excludes) text += " Not together with " + bold(other) + ".";
  // The .TP request takes the next line as the tag and what follows as the indented body, so the
  // tag has to stay on a line of its own.
  return ".TP\n" + tag + "\n" + text + "\n";
}

std::string header(const CommandLineInfo& cli) {
  std::string title = cli.program;
  // Only ASCII letters are raised, whatever the locale.
  std::ranges::transform(title, title.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  // Drops a bracketed suffix: "1.2 (abc)" gives "1.2". Without one, `find` returns npos and the
  // whole version is kept.
  const std::string source = cli.version.substr(0, cli.version.find(" ("));
  std::string about = cli.about;
  // Keeps what follows the first dash, as the NAME line puts the program's name in front itself:
  // "kelp — packs files" gives "packs files".
  if (const std::size_t dash = about.find("\u2014 "); dash != std::string::npos) {
    about = about.substr(dash + std::string_view("\u2014 ").size());
  }
  // Option names stay whole: no hyphenation, no stretched lines.
  std::string text = ".TH " + title + " 1 \"\" \"" + source + "\" \"User Commands\"\n.nh\n.ad l\n";
  text += ".SH NAME\n" + roff(cli.program) + " \\- " + roff(about) + "\n";
  text += ".SH SYNOPSIS\n" + bold(cli.program) + " [" + italic("OPTIONS") + "] " + italic("COMMAND") + " ...\n";
  for (const CommandInfo& command : cli.commands) {
    // Hidden commands are left out of the synopsis only; `manual_page` still demands a section for
    // them. The .br keeps each command on its own line, where roff would otherwise run them
    // together.
    if (!command.hidden) text += ".br\n" + usage(cli.program, command) + "\n";
  }
  return text;
}

std::string program_options(const CommandLineInfo& cli) {
  std::string text;
  for (const ArgumentInfo& option : cli.options) text += argument_entry(option);
  return text;
}

std::string command_section(const CommandLineInfo& cli, const CommandInfo& command) {
  // The quotes make the whole usage line one argument of .SS despite its spaces.
  std::string text = ".SS \"" + usage(cli.program, command) + "\"\n" + roff(sentence(command.help)) + "\n";
  for (const ArgumentInfo& positional : command.positionals) text += argument_entry(positional);
  const std::set<std::string> shared = program_option_names(cli);
  for (const ArgumentInfo& option : command.options) {
    // One shared name, short or long, is enough to leave the option to the @OPTIONS@ part.
    const bool program_option =
        std::ranges::any_of(option.names, [&](const std::string& name) { return shared.contains(name); });
    if (!program_option) text += argument_entry(option);
  }
  return text;
}

// The trailing space belongs to the marker, so "@COMMAND@" without a name is reported as unknown.
constexpr std::string_view COMMAND_MARKER = "@COMMAND ";

}  // namespace

Result<std::string> manual_page(const CommandLineInfo& cli, std::string_view prose) {
  std::string page;
  std::set<std::string> placed;
  std::istringstream lines{std::string(prose)};
  for (std::string line; std::getline(lines, line);) {
    // A marker fills its whole line, from the first @ to the last. A lone "@", or an @ within a
    // sentence, is copied as prose.
    if (line.size() < 2 || line.front() != '@' || line.back() != '@') {
      page += line + "\n";
    } else if (line == "@HEADER@") {
      page += header(cli);
    } else if (line == "@OPTIONS@") {
      page += program_options(cli);
    } else if (line.starts_with(COMMAND_MARKER)) {
      // Cuts off the prefix and the closing @: "@COMMAND add@" has 13 characters, so 13 - 9 - 1 =
      // 3 remain, "add".
      const std::string name = line.substr(COMMAND_MARKER.size(), line.size() - COMMAND_MARKER.size() - 1);
      const auto command = std::ranges::find(cli.commands, name, &CommandInfo::name);
      if (command == cli.commands.end()) return fail("unknown marker " + line);
      page += command_section(cli, *command);
      placed.insert(name);
    } else {
      return fail("unknown marker " + line);
    }
  }
  // Checked once all the prose is read, since sections may come in any order. A command added to
  // the program without a marker in the prose makes the page fail instead of going undocumented.
  for (const CommandInfo& command : cli.commands) {
    if (!placed.contains(command.name)) return fail("the manual page has no @COMMAND " + command.name + "@");
  }
  return page;
}

}  // namespace kelp::cli
