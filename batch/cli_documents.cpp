// SPDX-License-Identifier: MIT
// What ravek-batch's option table (batch/cli_rows.hpp) makes besides the parser: the help of
// the program and of its commands, the manual page's synopsis, options and outputs in roff, and
// the completions for bash, zsh and fish.
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "batch/cli.hpp"
#include "batch/cli_rows.hpp"
#include "batch/output_table.hpp"
#include "batch/table_writer.hpp"
#include "coders/coder_table.hpp"
#include "engine/predictors.hpp"

namespace ravek::batch {
namespace {

using coders::Coder;

// "-p, --predictors=LIST", "    --csv=FILE".
std::string NameColumn(const OptionRow& row) {
  // Four spaces take the place of "-p, ", so the long names line up whether or not a row has a
  // short form.
  std::string text = row.shortName.empty() ? "    " : row.shortName + ", ";
  text += row.longName;
  if (!row.value.empty()) text += "=" + row.value;
  return text;
}

// `text` in lines of at most `width` characters, each after `indent` spaces but the first,
// which follows what is already on its line (`used` characters).
std::string Wrap(const std::string& text, std::size_t used, std::size_t indent,
                 std::size_t width = 79) {
  // Reading with >> turns runs of spaces and line breaks in `text` into single separators; an
  // empty text gives an empty string.
  std::string out;
  std::istringstream words(text);
  std::size_t column = used;
  bool first = true;
  for (std::string word; words >> word;) {
    // The 1 is the space before the word: at column 70 a word of 8 characters still fits in 79 (70
    // + 1 + 8), while one of 9 starts a new line. The first word stays on the current line
    // whatever `used` is, and a word longer than a whole line is left uncut.
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

// The synopsis of a command's options: "[--csv FILE]", and the forms that each take standard
// output as one choice, "[--markdown | --latex]".
std::vector<std::string> SynopsisItems(unsigned command) {
  std::vector<std::string> items;
  // Names of neighbouring forms gather here until a row of another kind, or the end of the table,
  // closes the group. The grouping therefore depends on the table's order: two forms with another
  // of the command's options between them give two bracketed items.
  std::string forms;
  for (const OptionRow& row : OptionRows()) {
    // Skipped rows leave `forms` alone, so an option of another command lying between two forms
    // does not split their group.
    if (!(row.commands & command) || row.longName == "--help" || row.longName == "--version")
      continue;
    const std::string name = row.shortName.empty() ? row.longName : row.shortName;
    // A form is an option that is also an output's row and takes no value there. The two tables
    // are matched by the long name, so the spelling must be the same in both.
    const bool form = std::any_of(OutputRows().begin(), OutputRows().end(), [&](const auto& o) {
      return o.option == row.longName && o.value.empty();
    });
    if (form) {
      forms += (forms.empty() ? "" : " | ") + name;
      continue;
    }
    if (!forms.empty()) {
      items.push_back("[" + forms + "]");
      forms.clear();
    }
    items.push_back("[" + name + (row.value.empty() ? "" : " " + row.value) + "]");
  }
  // Without this a group that ends the table would be lost, since the loop writes one out only
  // when it meets a later row.
  if (!forms.empty()) items.push_back("[" + forms + "]");
  return items;
}
// The synopsis of one command on as many lines as it needs. `indent` is the width of what the
// caller prints before it: HelpText passes 7, the length of "usage: " and of the spaces under it.
std::string SynopsisLine(unsigned command, std::size_t indent) {
  // The command bits are 1, 2 and 4, so halving them gives the indexes 0, 1 and 2 into
  // kCommandNames; the same step picks the per-command strings in the completions below.
  const std::string head = std::string("ravek-batch ") + kCommandNames[command / 2] +
                           (command == kMeasure ? "" : " ") + Operands(command);
  std::string items;
  for (const auto& item : SynopsisItems(command)) items += (items.empty() ? "" : " ") + item;
  // An item is not cut: its parts join with no-break spaces while wrapping.
  std::string glued = items;
  // Spaces within brackets become \x01, which >> does not take for white space, so Wrap sees
  // "[--csv FILE]" as one word. It is one character for one, which keeps the widths right. `depth`
  // is unsigned, so an item must open its brackets before it closes them.
  for (std::size_t at = 0, depth = 0; at < glued.size(); ++at) {
    if (glued[at] == '[') ++depth;
    if (glued[at] == ']') --depth;
    if (glued[at] == ' ' && depth > 0) glued[at] = '\x01';
  }
  // The first line has already used the indent, the head and one space. With an indent of 7 the
  // following lines start after 25 spaces, the column where HelpText also puts the options' help.
  std::string text = head + " " + Wrap(glued, indent + head.size() + 1, indent + 18);
  std::replace(text.begin(), text.end(), '\x01', ' ');
  return text;
}

}  // namespace

std::string HelpText(const std::string& command) {
  // The text's layout and the choice of rows both hang on this bit: a row is listed when its
  // `commands` has the bit set.
  const unsigned bit = CommandBit(command);
  std::string text;
  if (bit == kMeasure) {
    text = "usage: ravek-batch [options] PATH...\n";
    for (const unsigned other : {kMerge, kCompare})
      text += "       " + SynopsisLine(other, 7) + "\n";
    text +=
        "       ravek-batch --list\n"
        "\n"
        "Measures how much each of ravek's pixel predictors helps general-purpose coders\n"
        "compress each image, next to lossless image codecs. PATH is a picture (BMP, PNG,\n"
        "PGM/PPM, TIFF) or a folder searched recursively for them. Nothing is written\n"
        "next to the images.\n";
  } else {
    text = "usage: " + SynopsisLine(bit, 7) + "\n\n";
    text += bit == kMerge
                ? "Joins the JSON reports of the shards of one run (or of one whole run) into the\n"
                  "reports of one run over the whole image list.\n"
                : "Sets two runs side by side: per class, coder and predictor, the totals and\n"
                  "image by image what changed from A to B, with the paired tests' p-values.\n";
  }
  text += "\n";
  for (const OptionRow& row : OptionRows()) {
    if (!(row.commands & bit)) continue;
    const std::string name = "  " + NameColumn(row);
    const std::size_t column = 25;
    // A name of up to 23 characters, its two leading spaces counted, is padded to column 25, so at
    // least two spaces follow it. A longer one gets a single space and its help starts right
    // there: after 30 characters Wrap is told that 31 are used, and only the following lines
    // return to column 25.
    text += name + (name.size() + 2 <= column ? std::string(column - name.size(), ' ') : " ");
    text += Wrap(row.help, std::max(column, name.size() + 1), column) + "\n";
  }
  if (bit != kMeasure) return text;
  // The examples take their output options from the table, so renaming an option there changes
  // them too. The space it adds separates the option from the file name; the Markdown option below
  // ends its line and is written without it.
  const auto flag = [](Output id) { return std::string(RowOf(id).option) + " "; };
  text +=
      "\nExamples:\n"
      "  ravek-batch photos/\n"
      "  ravek-batch -f 7z,zip,xz,zstd,brotli,bzip2 --codecs png,jpegls,webp,jxl,j2k \\\n"
      "              --entropy --residuals pics/ " +
      flag(Output::JsonReport) + "out.json " + flag(Output::Plot) +
      "out.svg kodak/\n"
      "  ravek-batch --shard 2/3 " +
      flag(Output::JsonReport) +
      "part2.json kodak/   # then:\n"
      "  ravek-batch merge part1.json part2.json part3.json " +
      flag(Output::JsonReport) +
      "all.json\n"
      "  ravek-batch compare before.json after.json " +
      std::string(RowOf(Output::Markdown).option) +
      "\n"
      "  ravek-batch merge --help; ravek-batch compare --help\n"
      "\n" +
      Wrap(
          "Exit status: 0 all measured (or skipped as the window would), 1 something failed or "
          "no image was found, 2 wrong usage or a missing tool, 128+N stopped by signal N.",
          0, 0) +
      "\n";
  return text;
}

std::string SynopsisRoff() {
  std::string out;
  for (const unsigned command : {kMerge, kCompare}) {
    out += ".br\n.B ravek\\-batch " + std::string(kCommandNames[command / 2]) + "\n";
    out += command == kMerge ? ".IR PART.json .\\|.\\|.\n" : ".I A.json B.json\n";
    for (std::string item : SynopsisItems(command)) {
      // Takes off the brackets that SynopsisItems put round the item; they are written again below
      // as roman text, apart from the bold names.
      item = item.substr(1, item.size() - 2);
      std::string escaped;
      // A plain "-" may be set as a hyphen in roff; "\-" gives the minus sign that belongs in an
      // option.
      for (const char ch : item) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
      const auto space = escaped.find(' ');
      // This test must come before the one for a space, because a group of forms contains spaces
      // as well and would otherwise be split into a name and a value.
      if (escaped.find(" | ") != std::string::npos) {
        // .RB sets its arguments in roman and bold by turns, so the order matters: "[", a name,
        // the quoted " | ", the next name, "]" puts the names in bold and the rest in roman. The
        // quotes keep the bar and its spaces together as one argument.
        std::string alternatives = ".RB [ ";
        std::istringstream parts(escaped);
        for (std::string part; parts >> part;)
          alternatives += part == "|" ? std::string("\" | \" ") : part + " ";
        out += alternatives + "]\n";
      } else if (space == std::string::npos) {
        out += ".RB [ " + escaped + " ]\n";
      } else {
        // An option with a value takes two macros: the bracket and the bold name, then .IR with
        // the value in italics and the closing bracket in roman.
        out += ".RB [ " + escaped.substr(0, space) + "\n.IR " + escaped.substr(space + 1) + " ]\n";
      }
    }
  }
  return out;
}

namespace {

// The words a completion offers from the catalogues: predictors' numbers and names, the coders'
// and codecs' names, and each level as "name:N" (and "name:Ne").
struct CatalogueWords {
  // BashCompletion unpacks these fields by position, and they share one type, so changing their
  // order would swap the lists there without an error from the compiler.
  std::vector<std::string> predictors, coders, codecs, levels;
};

CatalogueWords CompletionWords() {
  CatalogueWords words;
  for (const Predictor& p : Predictors()) {
    words.predictors.push_back(std::to_string(p.number));
    words.predictors.emplace_back(p.name);
  }
  for (const Coder& coder : coders::Coders()) {
    // A coder is asked about twice, once for each list, and may be in either. Both kinds put their
    // levels into the one `levels` list, which the scripts offer once a ':' has been typed.
    for (const bool codecs : {false, true}) {
      if (!Listed(coder, codecs)) continue;
      (codecs ? words.codecs : words.coders).emplace_back(coder.name);
      // With levels 0 to 1 and `extreme` set, a coder named xz gives xz:0, xz:0e, xz:1 and xz:1e.
      // When minLevel is above maxLevel there are no level words.
      for (int n = coder.minLevel; n <= coder.maxLevel; ++n) {
        const std::string level = std::string(coder.name) + ":" + std::to_string(n);
        words.levels.push_back(level);
        if (coder.extreme) words.levels.push_back(level + "e");
      }
    }
  }
  return words;
}

// The shells split the result at its spaces again, so a word must not contain one. BashCompletion
// also sets the text between single quotes without escaping, which rules out a ' in a word.
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace

std::string BashCompletion() {
  const auto join = Joined;
  const CatalogueWords catalogue = CompletionWords();
  const auto& [predictors, coderNames, codecNames, levels] = catalogue;
  // `cases` becomes the body of the script's case statement on $option, and `options` holds the
  // words offered for "-" under each command. The two letter strings become the bracket
  // expressions that recognise a bundle such as -qj.
  std::string cases, options[3], flagLetters, valueLetters;
  for (const OptionRow& row : OptionRows()) {
    // The letter is the second character, after the "-". Both strings must end up with at least
    // one letter, since an empty bracket expression would change what the script's pattern
    // matches.
    if (!row.shortName.empty())
      (row.value.empty() ? flagLetters : valueLetters) += row.shortName[1];
    for (const unsigned command : {kMeasure, kMerge, kCompare}) {
      if (!(row.commands & command)) continue;
      std::string& list = options[command / 2];
      if (!row.shortName.empty()) list += (list.empty() ? "" : " ") + row.shortName;
      list += (list.empty() ? "" : " ") + row.longName;
    }
    // A flag gets no case, so after it $kind stays empty and the script completes the next word as
    // an option, a command or a path.
    if (row.value.empty()) continue;
    cases += "    " + (row.shortName.empty() ? "" : row.shortName + "|") + row.longName + ") ";
    switch (row.completion) {
      case Completion::None:
        // Returning at once matters: falling through with an empty $kind would offer file names
        // for a value that is not one.
        cases += "COMPREPLY=(); return 0";
        break;
      case Completion::Files:
        cases += "kind=files";
        break;
      case Completion::Folders:
        cases += "kind=folders";
        break;
      case Completion::Predictors:
        cases += "kind=list; list=$predictors";
        break;
      case Completion::Coders:
        cases += "kind=list; list=$coders";
        break;
      case Completion::Codecs:
        cases += "kind=list; list=$codecs";
        break;
      case Completion::Words:
        // The words go between single quotes as they are, so a row's `words` must not contain a
        // quote.
        cases += "kind=words; list='" + row.words + "'";
        break;
    }
    cases += " ;;\n";
  }
  // Bash hands over --coders=7z,zstd:1 as five words, which the script joins again. The option is
  // then --coders, `head` is "7z," and `last` is "zstd:1", so the levels are offered, each with
  // "7z," before it. Readline replaces only the "1" after the last ':', so `strip` takes
  // "7z,zstd:" off the front of the candidates again; without that the start of the list would be
  // inserted twice.
  return "# bash completion for ravek-batch: its options, the catalogues' predictors and coders,\n"
         "# file and folder names. Made by the build from the program's own tables.\n"
         "_ravek_batch() {\n"
         "  local predictors='" +
         join(predictors) +
         "'\n"
         "  local coders='" +
         join(coderNames) +
         "'\n"
         "  local codecs='" +
         join(codecNames) +
         "'\n"
         "  local levels='" +
         join(levels) +
         "'\n"
         "  # The words as the program takes them: bash cuts them at '=' and ':'.\n"
         "  local words=() w i join=0 positional=0\n"
         "  for ((i = 0; i <= COMP_CWORD; i++)); do\n"
         "    w=${COMP_WORDS[i]}\n"
         "    if ((i > 1)) && [[ $w == [=:] || $join == 1 ]]; then\n"
         "      words[${#words[@]}-1]+=$w\n"
         "    else\n"
         "      words+=(\"$w\")\n"
         "    fi\n"
         "    [[ $w == [=:] ]] && join=1 || join=0\n"
         "  done\n"
         "  local n=${#words[@]}\n"
         "  local cur=${words[n-1]} prev=\n"
         "  ((n > 2)) && prev=${words[n-2]}\n"
         "  for w in \"${words[@]:1:n-2}\"; do [[ $w == -- ]] && positional=1; done\n"
         "  local command=measure\n"
         "  ((n > 2)) && [[ ${words[1]} == merge || ${words[1]} == compare ]] && "
         "command=${words[1]}\n"
         "  # What readline replaces: the part of the word after its last '=' or ':'.\n"
         "  local typed=${COMP_WORDS[COMP_CWORD]}\n"
         "  [[ $typed == [=:] ]] && typed=\n"
         "  local option= value=$cur kind= list=\n"
         "  if ((positional == 0)); then\n"
         "    if [[ $cur == --*=* ]]; then\n"
         "      option=${cur%%=*}\n"
         "      value=${cur#*=}\n"
         "    elif [[ $prev == -[" +
         flagLetters + "]*[" + valueLetters +
         "] ]]; then\n"
         "      option=-${prev: -1}  # a value's short option, after bundled flags\n"
         "    elif [[ $prev == -* ]]; then\n"
         "      option=$prev\n"
         "    fi\n"
         "  fi\n"
         "  case $option in\n" +
         cases +
         "  esac\n"
         "  COMPREPLY=()\n"
         "  if [[ -z $kind ]]; then\n"
         "    value=$cur\n"
         "    if ((positional == 0)) && [[ $cur == -* ]]; then\n"
         "      case $command in\n"
         "        merge) list='" +
         options[1] +
         "' ;;\n"
         "        compare) list='" +
         options[2] +
         "' ;;\n"
         "        *) list='" +
         options[0] +
         "' ;;\n"
         "      esac\n"
         "      kind=words\n"
         "    else\n"
         "      kind=files\n"
         "      ((n == 2)) && COMPREPLY=($(compgen -W 'merge compare' -- \"$cur\"))\n"
         "    fi\n"
         "  fi\n"
         "  case $kind in\n"
         "    files)\n"
         "      compopt -o filenames 2> /dev/null\n"
         "      COMPREPLY+=($(compgen -f -- \"$value\")) ;;\n"
         "    folders)\n"
         "      compopt -o filenames 2> /dev/null\n"
         "      COMPREPLY=($(compgen -d -- \"$value\")) ;;\n"
         "    words) COMPREPLY=($(compgen -W \"$list\" -- \"$value\")) ;;\n"
         "    list)\n"
         "      # One item after the last comma; a coder's level after its ':'.\n"
         "      local head= last=$value\n"
         "      if [[ $value == *,* ]]; then\n"
         "        head=${value%,*},\n"
         "        last=${value##*,}\n"
         "      fi\n"
         "      [[ $last == *:* ]] && list=$levels\n"
         "      COMPREPLY=($(compgen -P \"$head\" -W \"$list\" -- \"$last\")) ;;\n"
         "  esac\n"
         "  local strip=${value%\"$typed\"}\n"
         "  [[ -n $strip ]] && COMPREPLY=(\"${COMPREPLY[@]#\"$strip\"}\")\n"
         "  return 0\n"
         "}\n"
         "complete -F _ravek_batch ravek-batch\n";
}

namespace {

// `text` inside single quotes of a shell: each ' closed, escaped and opened again (zsh), or
// escaped with a backslash as \ is (fish).
std::string ZshQuoted(const std::string& text) {
  std::string out;
  // It's becomes 'It'\''s': the string is closed, a quote is added outside it, and a new string is
  // opened, because a backslash means nothing inside single quotes here.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "'" + out + "'";
}
std::string FishQuoted(const std::string& text) {
  std::string out;
  // The braces make a string of the two characters. With parentheses the backslash would be taken
  // as a count, giving that many copies of `c`.
  for (const char c : text)
    out += c == '\'' || c == '\\' ? std::string{'\\', c} : std::string(1, c);
  return "'" + out + "'";
}

// An option of `row` as _arguments takes it: repeatable, the short form's value attached or
// apart, the long form's after '=' or apart; its help, and what its value completes to.
std::string ZshSpec(const OptionRow& row) {
  // In _arguments a ']' ends the help and a ':' starts the next field, so these characters are
  // escaped before the text goes between the brackets.
  std::string help;
  for (const char c : row.help) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') help += '\\';
    help += c;
  }
  // The other options get '*' before their names, which lets _arguments offer them again after
  // they have been used.
  const bool once = row.longName == "--help" || row.longName == "--version";
  const std::string suffix = row.value.empty() ? "" : row.shortName.empty() ? "=" : "+";
  // The braces stay outside the quotes so that zsh expands them: '*'{-p+,--predictors=}'[...]'
  // becomes one specification for each name, with the same help and action. "+" allows the value
  // in the same word or the next, and "=" allows it after an equals sign or in the next word.
  std::string names = row.shortName.empty() ? row.longName + (row.value.empty() ? "" : "=")
                                            : "{" + row.shortName + suffix + "," + row.longName +
                                                  (row.value.empty() ? "" : "=") + "}";
  std::string argument = std::string(once ? "" : "'*'") + names + ZshQuoted("[" + help + "]");
  if (row.value.empty()) return argument;
  std::string action;
  switch (row.completion) {
    case Completion::None:
      // A single space tells _arguments that a value is needed but that there is nothing to offer
      // for it; the message is still shown.
      action = " ";
      break;
    case Completion::Files:
      action = "_files";
      break;
    case Completion::Folders:
      action = "_files -/";
      break;
    case Completion::Predictors:
      // The last word names an array that the script's _ravek_batch declares, and
      // _ravek_batch_list reads the array through that name. The names here and in ZshCompletion
      // must stay the same.
      action = "_ravek_batch_list predictors";
      break;
    case Completion::Coders:
      action = "_ravek_batch_list coders";
      break;
    case Completion::Codecs:
      action = "_ravek_batch_list codecs";
      break;
    case Completion::Words:
      action = "(" + row.words + ")";
      break;
  }
  // Unlike the help, `needs` goes in unescaped, so a ':' in it would end the message early and be
  // read as the start of the action.
  return argument + ZshQuoted(":" + row.needs + ":" + action);
}

}  // namespace

std::string ZshCompletion() {
  const CatalogueWords words = CompletionWords();
  std::string specs[3];
  for (const OptionRow& row : OptionRows()) {
    // A row is written once for each command it belongs to. The backslash carries the _arguments
    // call on to the next line, and the operands' specification that follows ends it.
    for (const unsigned command : {kMeasure, kMerge, kCompare})
      if (row.commands & command) specs[command / 2] += "      " + ZshSpec(row) + " \\\n";
  }
  // The arrays are local to _ravek_batch but visible in the functions it calls, which is how
  // _ravek_batch_list finds them. After merge or compare the script drops the first word and
  // lowers CURRENT, so that _arguments sees the command in the program's place: with "ravek-batch
  // merge a.json" CURRENT goes from 3 to 2. compadd's empty -S adds no space after a candidate, so
  // a comma or a ':' can follow directly.
  return "#compdef ravek-batch\n"
         "# zsh completion for ravek-batch: its options per command, the catalogues' predictors\n"
         "# and coders, file and folder names. Made by the build from the program's own tables.\n"
         "\n"
         "# One item of a list after its last comma: a predictor, or a coder or codec by name,\n"
         "# or with its level after ':'. The last argument names the list; _arguments puts\n"
         "# compadd's options before it.\n"
         "_ravek_batch_list() {\n"
         "  local kind=${@[-1]}\n"
         "  local -a items\n"
         "  compset -P '*,'\n"
         "  if [[ $kind != predictors && $PREFIX == *:* ]]; then\n"
         "    items=($levels)\n"
         "  else\n"
         "    items=(${(P)kind})\n"
         "  fi\n"
         "  compadd \"${@[1,-2]}\" -S '' -a items\n"
         "}\n"
         "\n"
         "# The first word: a command, or a PATH.\n"
         "_ravek_batch_first() {\n"
         "  (( CURRENT == 2 )) && compadd merge compare\n"
         "  _files\n"
         "}\n"
         "\n"
         "_ravek_batch() {\n"
         "  local -a predictors=(" +
         Joined(words.predictors) +
         ")\n"
         "  local -a coders=(" +
         Joined(words.coders) +
         ")\n"
         "  local -a codecs=(" +
         Joined(words.codecs) +
         ")\n"
         "  local -a levels=(" +
         Joined(words.levels) +
         ")\n"
         "  local command=measure\n"
         "  if (( CURRENT > 2 )) && [[ $words[2] == (merge|compare) ]]; then\n"
         "    command=$words[2]\n"
         "    shift words\n"
         "    (( CURRENT-- ))\n"
         "  fi\n"
         "  case $command in\n"
         "    merge)\n"
         "      _arguments -s -S : \\\n" +
         specs[1] +
         "      '*:PART.json:_files' ;;\n"
         "    compare)\n"
         "      _arguments -s -S : \\\n" +
         specs[2] +
         "      '*:run:_files' ;;\n"
         "    *)\n"
         "      _arguments -s -S : \\\n" +
         specs[0] +
         "      '1:PATH or command:_ravek_batch_first' '*:PATH:_files' ;;\n"
         "  esac\n"
         "}\n"
         "\n"
         "_ravek_batch \"$@\"\n";
}

std::string FishCompletion() {
  // Each word with what it is: a predictor's description, a coder's settings.
  std::vector<std::string> predictors, coderPairs, codecPairs, levels;
  for (const Predictor& p : Predictors()) {
    // A predictor can be typed by number or by name, so it gets two entries. The number's
    // description starts with the name, which the number alone would not tell; the name's leaves
    // it out.
    for (const std::string& word : {std::to_string(p.number), std::string(p.name)}) {
      predictors.push_back(word);
      predictors.push_back((word == p.name ? "" : std::string(p.name) + ": ") +
                           std::string(p.description));
    }
  }
  for (const Coder& coder : coders::Coders()) {
    for (const bool codecs : {false, true}) {
      if (!Listed(coder, codecs)) continue;
      auto& list = codecs ? codecPairs : coderPairs;
      // The lists are flat, a word and then its description, and the script walks them in steps of
      // two. An entry pushed without its partner would shift the pairs after it.
      list.push_back(coder.name);
      list.push_back(coder.settings);
    }
  }
  for (const std::string& level : CompletionWords().levels) {
    levels.push_back(level);
    levels.emplace_back("level");
  }
  // Even an empty description is written, as '', so it keeps its place and the pairs stay in step.
  const auto pairs = [](const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
      if (!text.empty()) text += ' ';
      text += FishQuoted(w);
    }
    return text;
  };
  std::string lines, flagLetters, valueLetters;
  for (const OptionRow& row : OptionRows()) {
    // These letters go into the pattern with which __ravek_batch_value cuts a short option off its
    // value: with q a flag and j taking a value, -qj2 leaves 2, and -j2 leaves 2 as well.
    if (!row.shortName.empty() && row.commands & kMeasure)
      (row.value.empty() ? flagLetters : valueLetters) += row.shortName[1];
    std::string commands;
    // The run without a command goes by "measure" here, because that is what __ravek_batch_is
    // starts from when the second word is neither merge nor compare.
    for (const unsigned command : {kMeasure, kMerge, kCompare})
      if (row.commands & command)
        commands +=
            std::string(" ") + (command == kMeasure ? "measure" : kCommandNames[command / 2]);
    std::string line = "complete -c ravek-batch -n '__ravek_batch_is" + commands + "'";
    // Fish takes the names without their dashes: -s with the letter, -l with the long name.
    if (!row.shortName.empty()) line += " -s " + row.shortName.substr(1);
    line += " -l " + row.longName.substr(2);
    if (!row.value.empty()) {
      switch (row.completion) {
        case Completion::None:
          // -x asks for a value and keeps file names out of the offers. The cases that use -r -F
          // want the file names instead.
          line += " -x";
          break;
        case Completion::Files:
          line += " -r -F";
          break;
        case Completion::Folders:
          line += " -x -a '(__fish_complete_directories (__ravek_batch_value))'";
          break;
        case Completion::Predictors:
          line += " -x -a '(__ravek_batch_list predictors)'";
          break;
        case Completion::Coders:
          line += " -x -a '(__ravek_batch_list coders)'";
          break;
        case Completion::Codecs:
          line += " -x -a '(__ravek_batch_list codecs)'";
          break;
        case Completion::Words:
          // printf repeats its format for each word, giving one candidate a line with an empty
          // description after the tab. FishQuoted escapes the quotes and backslashes inside, so
          // that fish gets the command substitution back intact and runs it when completing.
          line += " -x -a " + FishQuoted("(printf '%s\\t\\n' " + row.words + ")");
          break;
      }
    }
    lines += line + " -d " + FishQuoted(row.help) + "\n";
  }
  // `lines` comes last because "complete -e" erases what is registered for the program, so loading
  // the script again does not double the options. In __ravek_batch_list $$kind reads the variable
  // that `kind` names, so the list names in the option lines must match the variables. For "0,1"
  // the head is "0,", and it is printed before every candidate because fish compares candidates
  // with the whole value.
  return "# fish completion for ravek-batch: its options per command, the catalogues' predictors\n"
         "# and coders, file and folder names. Made by the build from the program's own tables.\n"
         "\n"
         "# Whether the line is for one of the commands named (measure, merge, compare).\n"
         "function __ravek_batch_is\n"
         "    set -l words (commandline -opc)\n"
         "    set -l command measure\n"
         "    if test (count $words) -ge 2; and contains -- $words[2] merge compare\n"
         "        set command $words[2]\n"
         "    end\n"
         "    contains -- $command $argv\n"
         "end\n"
         "\n"
         "# The value being typed, without the option written before it in the same word.\n"
         "function __ravek_batch_value\n"
         "    commandline -ct | string replace -r -- '^(--[^=]*=|-[" +
         flagLetters + "]*[" + valueLetters +
         "])' ''\n"
         "end\n"
         "\n"
         "# The candidates for a list's value: the items after its last comma, a coder's levels\n"
         "# after its ':'; each with what it is.\n"
         "function __ravek_batch_list -a kind\n"
         "    set -l predictors " +
         pairs(predictors) +
         "\n"
         "    set -l coders " +
         pairs(coderPairs) +
         "\n"
         "    set -l codecs " +
         pairs(codecPairs) +
         "\n"
         "    set -l levels " +
         pairs(levels) +
         "\n"
         "    set -l value (__ravek_batch_value)\n"
         "    set -l head (string match -r -- '^.*,' $value)\n"
         "    set -q head[1]; or set head ''\n"
         "    set -l last (string replace -r -- '^.*,' '' $value)\n"
         "    set -l items $$kind\n"
         "    if test $kind != predictors; and string match -q -- '*:*' $last\n"
         "        set items $levels\n"
         "    end\n"
         "    for i in (seq 1 2 (count $items))\n"
         "        printf '%s%s\\t%s\\n' $head $items[$i] $items[(math $i + 1)]\n"
         "    end\n"
         "end\n"
         "\n"
         "complete -c ravek-batch -e\n"
         "complete -c ravek-batch -n 'test (count (commandline -opc)) -eq 1' -a 'merge' -d "
         "'join the shards of a run'\n"
         "complete -c ravek-batch -n 'test (count (commandline -opc)) -eq 1' -a 'compare' -d "
         "'set two runs side by side'\n" +
         lines;
}

namespace {}  // namespace

std::string OptionsRoff() {
  std::string out;
  for (const OptionRow& row : OptionRows()) {
    if (!(row.commands & kMeasure)) continue;
    out += ".TP\n";
    const std::string longName = Escape(TableForm::Roff, row.longName);
    if (row.value.empty()) {
      // .BR alternates bold and roman, so the quoted ", " between the two names is roman.
      out += row.shortName.empty()
                 ? ".B " + longName + "\n"
                 : ".BR " + Escape(TableForm::Roff, row.shortName) + " \", \" " + longName + "\n";
    } else {
      // The quotes make both names one argument of .BI, so they are set together in bold and the
      // value after them in italics, with no space between "=" and the value.
      const std::string names =
          row.shortName.empty()
              ? longName + "="
              : "\"" + Escape(TableForm::Roff, row.shortName) + ", " + longName + "=\"";
      out += ".BI " + names + " " + Escape(TableForm::Roff, row.value) + "\n";
    }
    // The help as a sentence, unless it starts with one of the words the option takes.
    std::string help = Escape(TableForm::Roff, row.help);
    // The first word ends at a space or a ':'; when the help has neither, find_first_of gives npos
    // and the whole help is taken.
    const std::string first = row.help.substr(0, row.help.find_first_of(" :"));
    // The spaces added at both ends make this a comparison of whole words: with the words "name
    // folder", a help starting with "folder:" matches and one starting with "fold" does not.
    const bool literal = (" " + row.words + " ").find(" " + first + " ") != std::string::npos;
    // The casts are needed because islower and toupper are undefined for negative values, which a
    // plain char can hold.
    if (!help.empty() && !literal && std::islower(static_cast<unsigned char>(help[0])) != 0)
      help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
    if (!help.empty() && help.back() != '.') help += '.';
    out += help + "\n";
  }
  return out;
}

std::string OutputsRoff() {
  std::vector<std::string> names;
  for (const OutputRow& row : OutputRows()) {
    // An output without a value is a form for standard output, not a file to be named, so it is
    // left out of this list.
    if (row.measure && !row.value.empty()) {
      std::string name;
      for (const char ch : row.option) name += ch == '-' ? std::string("\\-") : std::string(1, ch);
      names.push_back(name);
    }
  }
  std::string out;
  // .BR sets the name in bold and the comma in roman right after it; the last name takes .B and no
  // comma, so the page's text can go on from there. With no names the result is empty.
  for (std::size_t i = 0; i < names.size(); ++i)
    out += i + 1 < names.size() ? ".BR " + names[i] + " ,\n" : ".B " + names[i] + "\n";
  return out;
}

}  // namespace ravek::batch
