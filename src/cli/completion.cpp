// The shell completions: a fixed part that walks the words typed so far, and
// tables made from the command-line definition that say what each word may be.
#include <algorithm>
#include <string>

#include "cli/docs.hpp"

namespace kelp::cli {
namespace {

// The members of an archive as `kelp l` lists them ("f     12 docs/a.txt",
// "l      - docs/link -> target", "d      - docs/"). With KELP_PREFIX in the
// environment, only those that start with it, each cut after the next "/" that
// follows it so that completion goes one folder at a time. Folders keep their
// "/" here; the shells drop it, since `x` takes a folder without it. An awk
// program, shared by the three shells.
constexpr std::string_view MEMBERS_AWK = R"AWK('
    /^[dfl] / {
      kind = substr($0, 1, 1)
      path = $0
      sub(/^[dfl] +[^ ]+ /, "", path)
      if (kind == "l") sub(/ -> .*/, "", path)
      if ("KELP_PREFIX" in ENVIRON) {
        prefix = ENVIRON["KELP_PREFIX"]
        if (substr(path, 1, length(prefix)) != prefix || path == prefix) next
        slash = index(substr(path, length(prefix) + 1), "/")
        if (slash > 0) path = substr(path, 1, length(prefix) + slash)
      }
      if (!(path in seen)) { seen[path] = 1; print path }
    }')AWK";

// The separator goes in only once `out` holds something, so an empty list gives "" and empty items
// at the front leave no separator behind: {"", "a"} joined with "," is "a", while {"a", "", "b"}
// is "a,,b".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// `text` inside single quotes for a POSIX shell.
std::string single_quoted(std::string_view text) {
  // Nothing can be escaped inside POSIX single quotes, so each quote in the text closes the
  // string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The first clause of a help text, for a one-line description: up to the first
// ". ", ": " or "; " outside parentheses, and without the parentheses when still
// long.
std::string short_help(const std::string& help) {
  // The limit, in bytes, only decides whether the parentheses are dropped. Nothing is cut to it,
  // so a long clause without parentheses is returned longer than this.
  constexpr std::size_t LONG = 60;
  std::string text;
  // Parentheses in a help text have to balance: while the depth is anything but 0, no clause end
  // is recognised and the text runs on.
  int depth = 0;
  for (std::size_t i = 0; i < help.size(); ++i) {
    const char c = help[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // The mark has to be followed by a space or end the text, so a dot inside a file name does not
    // count. "Write to a.txt (default: x). More" gives "Write to a.txt (default: x)": the first
    // dot has a "t" after it, the colon is at depth 1, and the second dot ends the clause and is
    // itself left out.
    const bool clause_end = (c == '.' || c == ':' || c == ';') && (i + 1 == help.size() || help[i + 1] == ' ');
    if (depth == 0 && clause_end) break;
    text += c;
  }
  if (text.size() <= LONG) return text;
  std::string plain;
  depth = 0;
  // The depth goes up before the test and down after it, so both the opening and the closing
  // parenthesis are dropped along with what they enclose.
  for (const char c : text) {
    if (c == '(') ++depth;
    if (depth == 0) plain += c;
    if (c == ')') --depth;
  }
  // Dropping a parenthesis leaves the spaces from both its sides: "a (b) c" is now "a", two spaces
  // and "c". Runs of spaces become one, and those at the start and the end go.
  std::string squeezed;
  for (const char c : plain) {
    if (!(c == ' ' && (squeezed.empty() || squeezed.back() == ' '))) squeezed += c;
  }
  while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
  return squeezed;
}

// Every table and command list made below starts from this one, so a hidden command is never
// offered and neither are its options or positionals. The pointers lead into `cli.commands` and
// hold only while `cli` lives unchanged.
std::vector<const CommandInfo*> visible_commands(const CommandLineInfo& cli) {
  std::vector<const CommandInfo*> commands;
  for (const CommandInfo& command : cli.commands) {
    if (!command.hidden) commands.push_back(&command);
  }
  return commands;
}

// Names come in the order of the definition; bash_completion joins them with spaces for `compgen
// -W`, so a name must not contain one.
std::vector<std::string> command_names(const CommandLineInfo& cli) {
  std::vector<std::string> names;
  for (const CommandInfo* command : visible_commands(cli)) names.push_back(command->name);
  return names;
}

// Each command's options with the command's name, the program's own under "".
std::vector<std::pair<std::string, const std::vector<ArgumentInfo>*>> option_tables(const CommandLineInfo& cli) {
  // The program's own options come first under an empty name, which gives their patterns a leading
  // space, as in ' --quiet'. The runtime functions look them up the same way, with an empty
  // command until one is typed.
  std::vector<std::pair<std::string, const std::vector<ArgumentInfo>*>> tables = {{"", &cli.options}};
  for (const CommandInfo* command : visible_commands(cli)) tables.emplace_back(command->name, &command->options);
  return tables;
}

// What the shell functions below get for a value: its kind and its choices.
std::string kind_word(const ArgumentInfo& argument) {
  // The bash runtime passes this text on unquoted, so the shell splits it at spaces: the first
  // word picks the branch in __kelp_complete_kind and the rest are the choices. A choice therefore
  // cannot contain a space. The words here and the branches there have to change together. fish
  // uses only the exit status of its lookup function and ignores the text.
  switch (argument.kind) {
    case ValueKind::Text: return "text";
    case ValueKind::Number: return "number";
    case ValueKind::Archive: return "archive";
    case ValueKind::Path: return "path";
    case ValueKind::Folder: return "folder";
    case ValueKind::Member: return "member";
    case ValueKind::Choice: return "choice " + join(argument.choices, " ");
    case ValueKind::ChoiceList: return "list " + join(argument.choices, " ");
    case ValueKind::CommandName: return "command " + join(argument.choices, " ");
  }
  return "text";
}

// An empty value name is what marks an option as a plain flag.
bool takes_value(const ArgumentInfo& option) { return !option.value_name.empty(); }

// The shell function __kelp_option_kind: a `case` that maps "COMMAND OPTION" to the
// kind of the value that follows the option, and fails for an option that takes
// none. fish and bash write it alike but for the syntax.
struct CaseSyntax {
  // Both callers fill these by position, and all six have the same type, so a changed order would
  // still compile and produce a broken script.
  std::string_view header, open, pattern_separator, close_pattern, end_case, footer;
};

// For program options -j and --threads of kind Number, bash gets `' -j'|' --threads') echo
// 'number' ;;` and fish gets `case ' -j' ' --threads'` with `echo 'number'` on the next line. All
// the names of an option share one branch.
std::string option_kind_function(const CommandLineInfo& cli, const CaseSyntax& syntax) {
  std::string text(syntax.header);
  for (const auto& [command, options] : option_tables(cli)) {
    for (const ArgumentInfo& option : *options) {
      // Flags get no branch and so fall through to the footer, which returns 1. The functions that
      // walk the typed words rely on that status to tell whether the next word is a value to skip.
      if (!takes_value(option)) continue;
      std::vector<std::string> patterns;
      for (const std::string& name : option.names) patterns.push_back(single_quoted(command + " " + name));
      text += std::string(syntax.open) + join(patterns, syntax.pattern_separator) + std::string(syntax.close_pattern) +
              "echo " + single_quoted(kind_word(option)) + std::string(syntax.end_case);
    }
  }
  return text + std::string(syntax.footer);
}

// Lines of "COMMAND INDEX KIND" for the positionals, INDEX ending in "+" for one
// that takes every further value.
struct PositionalCase {
  // `index` counts from 0 within its command and is set for a repeating positional too; `argument`
  // points into the CommandLineInfo and must not outlive it.
  std::string command;
  std::size_t index;
  bool repeats;
  const ArgumentInfo* argument;
};
// Cases of one command stay in positional order. bash_completion needs this, since a repeating
// positional becomes a pattern that matches any index and the shell takes the first match: the
// exact indexes have to come before it, and a positional after a repeating one would never be
// reached.
std::vector<PositionalCase> positional_cases(const CommandLineInfo& cli) {
  std::vector<PositionalCase> cases;
  for (const CommandInfo* command : visible_commands(cli)) {
    for (std::size_t i = 0; i < command->positionals.size(); ++i) {
      cases.push_back({command->name, i, command->positionals[i].repeats, &command->positionals[i]});
    }
  }
  return cases;
}

// Flags and options with values are listed alike, under every name they have, as one
// space-separated word list for `compgen -W`.
std::string options_of(const std::vector<ArgumentInfo>& options) {
  std::vector<std::string> names;
  for (const ArgumentInfo& option : options) names.insert(names.end(), option.names.begin(), option.names.end());
  return join(names, " ");
}

constexpr std::string_view BASH_RUNTIME = R"SH(
# A word as the shell would pass it: quotes and backslashes removed, a leading ~
# made the home folder. Nothing is expanded or run.
__kelp_dequote() {
  local in=$1 out= quote= c i
  for ((i = 0; i < ${#in}; i++)); do
    c=${in:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=; else out+=$c; fi
    elif [[ $c == '\' ]]; then
      ((i++))
      out+=${in:i:1}
    elif [[ -n $quote ]]; then
      if [[ $c == '"' ]]; then quote=; else out+=$c; fi
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
    else
      out+=$c
    fi
  done
  if [[ $out == '~' || $out == '~/'* ]]; then out=$HOME${out:1}; fi
  printf '%s' "$out"
}

# The members of archive $2 that start with $3, listed by kelp $1.
__kelp_members() {
  "$1" l -- "$2" 2>/dev/null | KELP_PREFIX=$3 awk @MEMBERS_AWK@
}

# Fills COMPREPLY with the values of kind $1 (with its choices after it) that
# start with $cur; $archive is the archive typed before.
__kelp_complete_kind() {
  local kind=$1 word=$(__kelp_dequote "$cur") IFS=$'\n' found
  shift
  case $kind in
    archive)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$word") $(compgen -f -X '!*.kelp' -- "$word"))
      ;;
    path)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$word"))
      ;;
    folder)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$word"))
      ;;
    choice|command)
      COMPREPLY=($(IFS=' '; compgen -W "$*" -- "$cur"))
      ;;
    list)
      local head=
      if [[ $cur == *,* ]]; then head=${cur%,*},; fi
      COMPREPLY=($(IFS=' '; compgen -P "$head" -W "$*" -- "${cur##*,}"))
      compopt -o nospace 2>/dev/null
      ;;
    member)
      # A folder is offered without its "/" and without a space after it: type
      # "/" to go into it.
      local folder=
      COMPREPLY=()
      for found in $(__kelp_members "$(__kelp_dequote "${COMP_WORDS[0]}")" "$(__kelp_dequote "$archive")" "$word"); do
        if [[ $found == */ ]]; then folder=1; fi
        COMPREPLY+=("$(printf '%q' "${found%/}")")
      done
      if [[ ${#COMPREPLY[@]} -eq 1 && -n $folder ]]; then compopt -o nospace 2>/dev/null; fi
      ;;
  esac
}

_kelp() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cword=$COMP_CWORD
  local command= archive= count=0 rest= word i
  for ((i = 1; i < cword; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -z $rest && $word == -?* ]]; then
      if [[ $word == -- ]]; then rest=1; continue; fi
      # "--name=value" comes as three words.
      if [[ ${COMP_WORDS[i+1]} == = ]]; then ((i += 2)); continue; fi
      if __kelp_option_kind "$command" "$word" >/dev/null; then ((i++)); fi
      continue
    fi
    if [[ -z $command ]]; then
      command=$word
    else
      if ((count == 0)); then archive=$word; fi
      ((count++))
    fi
  done

  local option=
  if [[ $cur == = ]]; then
    cur= option=$prev
  elif [[ $prev == = ]]; then
    option=${COMP_WORDS[cword-2]}
  elif [[ -z $rest && $prev == -?* ]] && __kelp_option_kind "$command" "$prev" >/dev/null; then
    option=$prev
  fi
  if [[ -n $option ]]; then
    __kelp_complete_kind $(__kelp_option_kind "$command" "$option")
  elif [[ -z $rest && $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(__kelp_options "$command")" -- "$cur"))
  elif [[ -z $command ]]; then
    COMPREPLY=($(compgen -W '@COMMANDS@' -- "$cur"))
  else
    __kelp_complete_kind $(__kelp_positional_kind "$command" "$count")
  fi
}
complete -F _kelp kelp
)SH";

// The search goes on after the inserted text, so a marker inside `by` is not replaced again and
// cannot make the loop endless. `marker` must not be empty, as that would match at every position.
std::string replaced(std::string text, std::string_view marker, std::string_view by) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + by.size())) {
    text.replace(at, marker.size(), by);
  }
  return text;
}

// zsh's _arguments action for a value.
std::string zsh_action(const ArgumentInfo& argument) {
  // A single space as the action makes zsh show the message for the value without offering any
  // matches.
  switch (argument.kind) {
    case ValueKind::Text:
    case ValueKind::Number: return " ";
    case ValueKind::Archive: return "__kelp_archives";
    case ValueKind::Path: return "_files";
    case ValueKind::Folder: return "_files -/";
    case ValueKind::Member: return "__kelp_members";
    case ValueKind::Choice:
    case ValueKind::CommandName: return "(" + join(argument.choices, " ") + ")";
    case ValueKind::ChoiceList: return "_sequence compadd - " + join(argument.choices, " ");
  }
  return " ";
}

// A description inside an _arguments spec, which is inside single quotes.
std::string zsh_text(std::string_view text) {
  // Within a spec, brackets delimit the description and colons separate the fields, so brackets
  // turn into parentheses and colons get a backslash. A quote is closed, escaped and reopened as
  // in single_quoted. "it's [x]: y" becomes it'\''s (x)\: y.
  std::string out;
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[') {
      out += '(';
    } else if (c == ']') {
      out += ')';
    } else if (c == ':') {
      out += "\\:";
    } else {
      out += c;
    }
  }
  return out;
}

// Turns a placeholder into words for zsh's message: OUT_DIR becomes "out dir". Only ASCII capitals
// change, whatever the locale, and other bytes pass through.
std::string zsh_message(const std::string& value_name) {
  std::string message = value_name;
  std::ranges::transform(message, message.begin(), [](char c) {
    return c == '_' ? ' ' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  });
  return message;
}

// Names -j and --threads, value name N, kind Number and help "Threads" give '(-j
// --threads)'{-j+,--threads=}'[Threads]:n: '. The list in parentheses holds what zsh stops
// offering once the option is there; the option's own names are in it, so that neither form is
// offered a second time.
std::string zsh_option_spec(const ArgumentInfo& option) {
  std::vector<std::string> excluded = option.names;
  excluded.insert(excluded.end(), option.excludes.begin(), option.excludes.end());
  std::vector<std::string> forms;
  for (const std::string& name : option.names) {
    // "+" lets the value follow a short option directly or as the next word; "=" lets it follow a
    // long one after an equals sign or as the next word.
    forms.push_back(name + (takes_value(option) ? (name.starts_with("--") ? "=" : "+") : ""));
  }
  // With several names the single quotes are closed around the braces, because the shell has to
  // expand them into one spec for each name. A single name stays inside the quotes.
  const std::string names = forms.size() == 1 ? forms.front() : "'{" + join(forms, ",") + "}'";
  std::string spec = "'(" + join(excluded, " ") + ")" + names + "[" + zsh_text(short_help(option.help)) + "]";
  if (takes_value(option)) spec += ":" + zsh_message(option.value_name) + ":" + zsh_text(zsh_action(option));
  return spec + "'";
}

std::string zsh_positional_spec(const ArgumentInfo& positional, std::size_t index) {
  // _arguments counts positions from 1, while `index` counts from 0.
  const std::string position = positional.repeats ? "*" : std::to_string(index + 1);
  // A second colon marks an optional argument: an optional folder at index 1 with value name
  // OUT_DIR gives '2::out dir:_files -/'. A repeating one gets no second colon, since "*" already
  // allows for none and "*::" would make zsh narrow `words` to the remaining arguments.
  const std::string optional = positional.required || positional.repeats ? "" : ":";
  return "'" + position + ":" + optional + zsh_message(positional.value_name) + ":" + zsh_text(zsh_action(positional)) +
         "'";
}

// `extra` holds specs that are already quoted for the shell. -s allows single-letter options to be
// combined in one word, and -S stops offering options after "--". The text ends without a newline
// so that the caller can add "&& ret=0" to the same command.
std::string zsh_arguments(const std::vector<ArgumentInfo>& options, const std::vector<std::string>& extra,
                          std::string_view indent) {
  std::vector<std::string> specs;
  for (const ArgumentInfo& option : options) specs.push_back(zsh_option_spec(option));
  specs.insert(specs.end(), extra.begin(), extra.end());
  std::string text = "_arguments -s -S";
  for (const std::string& spec : specs) text += " \\\n" + std::string(indent) + "  " + spec;
  return text;
}

// __kelp_members reads `line` and `kelp_program`, which are locals of the generated _kelp, so it
// works only when called from there. It does not set KELP_PREFIX: awk then prints whole paths, and
// _multi_parts splits them into folder levels.
constexpr std::string_view ZSH_RUNTIME = R"SH(
# *.kelp files and folders.
__kelp_archives() {
  _files -g '*.kelp(-.)'
}

# The members of the archive typed before, one folder level at a time.
__kelp_members() {
  local archive=${(Q)line[1]}
  [[ $archive == '~'* ]] && archive=$HOME${archive#'~'}
  local -a members
  members=(${(f)"$(_call_program members ${(q)kelp_program} l -- ${(q)archive} 2>/dev/null |
    awk @MEMBERS_AWK@)"})
  members=(${members%/})
  _multi_parts / members
}
)SH";

// A description inside fish's single quotes.
std::string fish_text(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Each result starts with a space because it is appended to a `complete` command. -x requires a
// value and offers no files; a path needs -F to bring files back, since the runtime turns them off
// for kelp as a whole. Functions in parentheses are run by fish at completion time, not when the
// script is loaded.
std::string fish_arguments(const ArgumentInfo& argument) {
  switch (argument.kind) {
    case ValueKind::Text:
    case ValueKind::Number: return " -x";
    case ValueKind::Archive: return " -x -a '(__kelp_archives)'";
    case ValueKind::Path: return " -r -F";
    case ValueKind::Folder: return " -x -a '(__fish_complete_directories)'";
    case ValueKind::Member: return " -x -a '(__kelp_members)'";
    case ValueKind::Choice:
    case ValueKind::CommandName: return " -x -a " + fish_text(join(argument.choices, " "));
    case ValueKind::ChoiceList: return " -x -a '(__kelp_list " + join(argument.choices, " ") + ")'";
  }
  return " -x";
}

// fish wants names without their dashes, so -j and --threads become " -s j -l threads". A name
// with one dash has to be a single letter, as that is all -s accepts.
std::string fish_option(const std::string& condition, const ArgumentInfo& option) {
  std::string text = "complete -c kelp -n " + fish_text(condition);
  for (const std::string& name : option.names) {
    text += name.starts_with("--") ? " -l " + name.substr(2) : " -s " + name.substr(1);
  }
  if (takes_value(option)) text += fish_arguments(option);
  return text + " -d " + fish_text(short_help(option.help)) + "\n";
}

// __kelp_arguments prints the command as its first line, hence the 1 that __kelp_at subtracts:
// after `kelp x a.kelp ` there are two lines, so positional 1 is being typed. For the same reason
// the archive is $arguments[2], as fish lists count from 1.
constexpr std::string_view FISH_RUNTIME = R"SH(
# The words after the program's name, up to the one being typed.
function __kelp_words
    set -l words (commandline -opc)
    set -e words[1]
    string join \n -- $words
end

# The command and then the positional arguments typed so far, one a line.
function __kelp_arguments
    set -l command
    set -l skip 0
    set -l rest 0
    for word in (__kelp_words)
        if test $skip = 1
            set skip 0
        else if test $rest = 0; and string match -q -- '-?*' $word
            if test $word = --
                set rest 1
            else if __kelp_option_kind "$command" $word >/dev/null
                set skip 1
            end
        else
            if test -z "$command"
                set command $word
            end
            echo $word
        end
    end
end

# True while no command is typed yet.
function __kelp_no_command
    test (count (__kelp_arguments)) -eq 0
end

# True when the command is $argv[1].
function __kelp_in
    set -l arguments (__kelp_arguments)
    test "$arguments[1]" = $argv[1]
end

# True when the word being typed is positional argument $argv[2] (from 0; "N+"
# for N or later) of command $argv[1].
function __kelp_at
    set -l arguments (__kelp_arguments)
    test "$arguments[1]" = $argv[1]; or return 1
    set -l typed (math (count $arguments) - 1)
    if string match -q -- '*+' $argv[2]
        test $typed -ge (string trim -r -c + -- $argv[2])
    else
        test $typed -eq $argv[2]
    end
end

# *.kelp files and folders.
function __kelp_archives
    for path in (commandline -ct | string unescape)*
        if test -d $path
            echo $path/
        else if string match -q -- '*.kelp' $path
            echo $path
        end
    end
end

# The members of the archive typed before, one folder level at a time.
function __kelp_members
    set -l arguments (__kelp_arguments)
    set -l archive (string replace -r '^~(?=/|$)' $HOME -- $arguments[2])
    set -l kelp (commandline -opc)[1]
    $kelp l -- $archive 2>/dev/null | KELP_PREFIX=(commandline -ct | string unescape) awk @MEMBERS_AWK@ | string replace -r '/$' ''
end

# A comma list: the words $argv, each after what is typed up to its last comma.
function __kelp_list
    set -l head (string match -r '^.*,' -- (commandline -ct)); or set head ''
    printf '%s\n' $head$argv
end

complete -c kelp -f
)SH";

// The subject "$1 $2" has to keep the shape of the patterns from option_kind_function, with
// exactly one space between command and option, or no branch would match.
constexpr std::string_view BASH_KIND_HEADER =
    "\n# The kind of value that option $2 of command $1 (empty before the command) takes.\n"
    "__kelp_option_kind() {\n  case \"$1 $2\" in\n";
// The quotes keep the subject one word even when the command is empty, which then gives the
// leading space of the program's own patterns.
constexpr std::string_view FISH_KIND_HEADER =
    "\n# The kind of value that option $argv[2] of command $argv[1] takes.\n"
    "function __kelp_option_kind\n    switch \"$argv[1] $argv[2]\"\n";

// Continues a comment line that the callers begin with "# bash", "# zsh" or "# fish", so it has to
// stay on one line and end it.
constexpr std::string_view GENERATED_NOTE =
    " completion for kelp, made from its command-line definition when kelp was built.\n";

}  // namespace

std::string bash_completion(const CommandLineInfo& cli) {
  std::string text = "# bash" + std::string(GENERATED_NOTE);
  text += option_kind_function(cli, {BASH_KIND_HEADER, "    ", "|", ") ", " ;;\n", "    *) return 1 ;;\n  esac\n}\n"});
  text += "\n# The options of command $1, or the program's own when it is empty.\n";
  text += "__kelp_options() {\n  case $1 in\n";
  // The branch for '' holds the program's own options, offered while no command is typed. There is
  // no default branch, so an unknown command gets an empty list.
  for (const auto& [command, options] : option_tables(cli)) {
    text += "    " + single_quoted(command) + ") echo " + single_quoted(options_of(*options)) + " ;;\n";
  }
  text += "  esac\n}\n";
  text += "\n# The kind of positional argument $2 (from 0) of command $1.\n";
  text += "__kelp_positional_kind() {\n  case \"$1 $2\" in\n";
  for (const PositionalCase& c : positional_cases(cli)) {
    // The star stands outside the quotes so that the shell treats it as a wildcard: 'x '* matches
    // "x 1" as well as "x 7". An index that no pattern covers prints nothing, and
    // __kelp_complete_kind then offers nothing.
    const std::string pattern = c.repeats ? single_quoted(c.command + " ") + "*"
                                          : single_quoted(c.command + " " + std::to_string(c.index));
    text += "    " + pattern + ") echo " + single_quoted(kind_word(*c.argument)) + " ;;\n";
  }
  text += "  esac\n}\n";
  text += replaced(replaced(std::string(BASH_RUNTIME), "@MEMBERS_AWK@", MEMBERS_AWK), "@COMMANDS@",
                   join(command_names(cli), " "));
  return text;
}

std::string zsh_completion(const CommandLineInfo& cli) {
  // zsh's completion system looks for the #compdef tag on the first line of the file, so nothing
  // may be put before it.
  std::string text = "#compdef kelp\n# zsh" + std::string(GENERATED_NOTE);
  text += replaced(std::string(ZSH_RUNTIME), "@MEMBERS_AWK@", MEMBERS_AWK);
  // The program's name is saved before _arguments runs, because the '*::' spec below changes
  // `words` and words[1] is then the command.
  text += "\n_kelp() {\n  local kelp_program=${(Q)words[1]} curcontext=$curcontext state line ret=1\n";
  text += "  typeset -A opt_args\n  ";
  // The first argument leads to the state "command", and everything from there on to "argument".
  // With '*::' `words` is cut down to start at the command, so each command's own _arguments call
  // counts its positionals from 1 after it.
  text += zsh_arguments(cli.options, {"'1: :->command'", "'*:: :->argument'"}, "  ") + " && ret=0\n";
  text += "  case $state in\n    command)\n      local -a commands=(\n";
  for (const CommandInfo* command : visible_commands(cli)) {
    // _describe splits each entry at its first unescaped colon, so colons in the help text do no
    // harm but a command's name must not contain one.
    text += "        " + single_quoted(command->name + ":" + short_help(command->help)) + "\n";
  }
  text += "      )\n      _describe -t commands 'kelp command' commands && ret=0\n      ;;\n";
  text += "    argument)\n      curcontext=${curcontext%:*:*}:kelp-$words[1]:\n      case $words[1] in\n";
  for (const CommandInfo* command : visible_commands(cli)) {
    std::vector<std::string> positionals;
    for (std::size_t i = 0; i < command->positionals.size(); ++i) {
      positionals.push_back(zsh_positional_spec(command->positionals[i], i));
    }
    text += "        " + command->name + ")\n          " + zsh_arguments(command->options, positionals, "          ") +
            " && ret=0\n          ;;\n";
  }
  // zsh autoloads the file as the body of _kelp: the first completion runs the definitions, and
  // this last call then does the completing. Without it the first attempt would offer nothing.
  text += "      esac\n      ;;\n  esac\n  return ret\n}\n\n_kelp \"$@\"\n";
  return text;
}

std::string fish_completion(const CommandLineInfo& cli) {
  std::string text = "# fish" + std::string(GENERATED_NOTE);
  // The '*' branch has to stay last, because fish takes the first match, and it is quoted so that
  // fish does not expand it to file names.
  text += option_kind_function(cli, {FISH_KIND_HEADER, "        case ", " ", "\n            ", "\n",
                                     "        case '*'\n            return 1\n    end\nend\n"});
  text += replaced(std::string(FISH_RUNTIME), "@MEMBERS_AWK@", MEMBERS_AWK);
  for (const CommandInfo* command : visible_commands(cli)) {
    text += "complete -c kelp -n __kelp_no_command -a " + command->name + " -d " + fish_text(short_help(command->help)) +
            "\n";
  }
  // The program's own options are offered only until a command is typed; after that the __kelp_in
  // condition selects that command's options.
  for (const ArgumentInfo& option : cli.options) text += fish_option("__kelp_no_command", option);
  for (const CommandInfo* command : visible_commands(cli)) {
    for (const ArgumentInfo& option : command->options) text += fish_option("__kelp_in " + command->name, option);
    for (std::size_t i = 0; i < command->positionals.size(); ++i) {
      const ArgumentInfo& positional = command->positionals[i];
      // Builds a condition such as "__kelp_at x 1+", true for the second positional of x and all
      // later ones. Without the "+" it holds at exactly that index.
      const std::string at = "__kelp_at " + command->name + " " + std::to_string(i) + (positional.repeats ? "+" : "");
      text += "complete -c kelp -n " + fish_text(at) + fish_arguments(positional) + "\n";
    }
  }
  return text;
}

}  // namespace kelp::cli
