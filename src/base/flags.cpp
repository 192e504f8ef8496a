// Command-line flags on top of getopt_long, with checked values and help text.
#include "base/flags.h"

#include <getopt.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/format.h"

namespace velmora::flags {
namespace {

// A function-local static is built on first use, so the version can be set or read even while
// other globals are still being initialised.
std::mutex& versionMu() {
  static std::mutex mu;
  return mu;
}
std::string& versionText() {
  static std::string text = "(version not set)";  // guarded by versionMu()
  return text;
}

// getopt_long keeps its position in globals.
std::mutex getoptMu;

// %g keeps six significant digits: 100000 prints as is, 1000000 as 1e+06.
std::string numberText(double x) { return Format("%g", x); }

std::string flagLabel(const std::string& name) { return "--" + name; }

}  // namespace

// Returns a copy made under the lock, so the caller holds no reference into text that
// SetVersionText() may replace.
std::string VersionText() {
  std::lock_guard<std::mutex> lock(versionMu());
  return versionText();
}

void SetVersionText(std::string text) {
  std::lock_guard<std::mutex> lock(versionMu());
  versionText() = std::move(text);
}

Parser::Parser(std::string program, std::string summary)
    : program_(std::move(program)), summary_(std::move(summary)) {}

Parser::Flag Parser::makeFlag(Kind kind, std::string name, std::string meta, std::string help,
                              std::string def) {
  Flag f;
  f.kind = kind;
  f.name = std::move(name);
  f.meta = std::move(meta);
  f.help = std::move(help);
  f.def = std::move(def);
  return f;
}

// Appending keeps the newest flag at the back, which is where Required(), Default(), Hidden() and
// Short() make their change. They must therefore follow their declaration directly.
Parser& Parser::add(Flag f) {
  flags_.push_back(std::move(f));
  return *this;
}

Parser& Parser::Text(const char* name, std::string* out, const char* meta, const char* help) {
  // *out is read now for the help text and written later by apply(), so set the default before
  // declaring the flag and keep the variable alive until parsing is over.
  Flag f = makeFlag(Kind::kText, name, meta, help, *out);
  f.text = out;
  return add(std::move(f));
}

Parser& Parser::Texts(const char* name, std::vector<std::string>* out, const char* meta,
                      const char* help) {
  Flag f = makeFlag(Kind::kTexts, name, meta, help, "");
  f.texts = out;
  return add(std::move(f));
}

// The setter hides the caller's integer type. apply() checks the range before calling it, which
// keeps the cast back to that type from cutting the value.
Parser& Parser::addInt(const char* name, const char* meta, const char* help, long long def,
                       long long lo, long long hi, std::function<void(long long)> set) {
  Flag f = makeFlag(Kind::kInt, name, meta, help, std::to_string(def));
  f.lo = lo;
  f.hi = hi;
  f.setInt = std::move(set);
  return add(std::move(f));
}

Parser& Parser::Number(const char* name, double* out, double lo, double hi, const char* meta,
                       const char* help) {
  Flag f = makeFlag(Kind::kNumber, name, meta, help, numberText(*out));
  f.dlo = lo;
  f.dhi = hi;
  f.num = out;
  return add(std::move(f));
}

Parser& Parser::Choice(const char* name, std::string* out, std::vector<std::string> words,
                       const char* help) {
  std::string meta;
  // Joins the words for help and error texts: {"tcp", "udp"} becomes "tcp|udp". This must happen
  // before words is moved into the flag.
  for (const auto& w : words) meta += (meta.empty() ? "" : "|") + w;
  Flag f = makeFlag(Kind::kChoice, name, meta, help, *out);
  f.words = std::move(words);
  f.text = out;
  return add(std::move(f));
}

Parser& Parser::Switch(const char* name, bool* out, const char* help) {
  Flag f = makeFlag(Kind::kSwitch, name, "", help, "");
  f.sw = out;
  return add(std::move(f));
}

Parser& Parser::Positional(const char* meta, std::string* out, const char* help) {
  // The meta doubles as the name, so Given("FILE") and the "is required" message work for
  // positionals too.
  Flag f = makeFlag(Kind::kPositional, meta, meta, help, "");
  f.text = out;
  return add(std::move(f));
}

Parser& Parser::Required() {
  if (!flags_.empty()) {
    flags_.back().required = true;
    flags_.back().def.clear();
  }
  return *this;
}

Parser& Parser::Default(std::string shown) {
  if (!flags_.empty()) flags_.back().def = std::move(shown);
  return *this;
}

Parser& Parser::Hidden() {
  if (!flags_.empty()) flags_.back().hidden = true;
  return *this;
}

Parser& Parser::Short(char letter) {
  if (!flags_.empty()) flags_.back().letter = letter;
  return *this;
}

Parser& Parser::Epilog(std::string text) {
  epilog_ = std::move(text);
  return *this;
}

bool Parser::Given(const std::string& name) const { return given_.count(name) > 0; }

// The bound variable changes only once the value has passed its check, so a refused value leaves
// it as it was. Flags applied earlier in the same command line keep their new values.
std::string Parser::apply(Flag& f, const std::string& v) {
  switch (f.kind) {
    case Kind::kText:
    case Kind::kPositional:
      *f.text = v;
      return "";
    case Kind::kTexts:
      // Appends to whatever the vector already holds; entries present before parsing stay in
      // front.
      f.texts->push_back(v);
      return "";
    case Kind::kSwitch:
      *f.sw = true;
      return "";
    case Kind::kChoice:
      for (const auto& w : f.words) {
        if (w == v) {
          *f.text = v;
          return "";
        }
      }
      return flagLabel(f.name) + " wants one of " + f.meta + ", not \"" + v + "\"";
    case Kind::kInt: {
      long long x = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
      // from_chars stops at the first character it can't use, so "12x" is caught by comparing p
      // with the end. Too many digits for a long long set ec, and 70000 against a limit of 65535
      // fails the range test.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || x < f.lo || x > f.hi) {
        return flagLabel(f.name) + " wants a whole number from " + std::to_string(f.lo) + " to " +
               std::to_string(f.hi) + ", not \"" + v + "\"";
      }
      f.setInt(x);
      return "";
    }
    case Kind::kNumber: {
      double x = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
      // from_chars also reads "inf" and "nan". The isfinite test is needed because a NaN compares
      // false with both limits and would pass the range test.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(x) ||
          x < f.dlo || x > f.dhi) {
        return flagLabel(f.name) + " wants a number from " + numberText(f.dlo) + " to " +
               numberText(f.dhi) + ", not \"" + v + "\"";
      }
      *f.num = x;
      return "";
    }
  }
  return "";
}

namespace {

// The long option table for getopt_long, with "help" and "version" last; the
// flag behind entry i is ids[i].
struct LongOptions {
  // The entries point into the name strings of flags_, so the table is valid only while flags_
  // stays unchanged.
  std::vector<option> longs;
  std::vector<size_t> ids;
  size_t helpIdx = 0;
};

// The problem getopt_long reported as '?' for argument `arg`.
std::string unknownOption(const std::string& arg) {
  // optopt holds the letter of a bad short option. For long options it is 0, since each table
  // entry has the value 0, and the message then quotes the argument itself.
  if (optopt != 0 && optopt != '?') {
    return std::string("unknown option -") + static_cast<char>(optopt);
  }
  // getopt reports "--switch=value" the same way as an unknown name.
  if (arg.find('=') != std::string::npos && arg.rfind("--", 0) == 0) {
    return "unknown option or unexpected value: " + arg;
  }
  return "unknown or ambiguous option " + arg;
}

}  // namespace

Parser::Scan Parser::scan(const std::vector<std::string>& args) {
  LongOptions table;
  for (size_t i = 0; i < flags_.size(); ++i) {
    const Flag& f = flags_[i];
    // Skipping positionals makes table positions differ from flags_ positions. With a text flag, a
    // positional and a switch, ids is {0, 2} and helpIdx is 2.
    if (f.kind == Kind::kPositional) continue;
    // With a null flag pointer and value 0, getopt_long returns 0 for a long option, and longIndex
    // alone tells which one it was.
    table.longs.push_back(option{
        f.name.c_str(), f.kind == Kind::kSwitch ? no_argument : required_argument, nullptr, 0});
    table.ids.push_back(i);
  }
  table.helpIdx = table.longs.size();
  table.longs.push_back(option{"help", no_argument, nullptr, 0});
  table.longs.push_back(option{"version", no_argument, nullptr, 0});
  // getopt_long finds the end of the table by this all-zero entry.
  table.longs.push_back(option{nullptr, 0, nullptr, 0});

  std::vector<std::string> store;
  store.reserve(args.size() + 1);
  // getopt_long starts reading at index 1, so the program name fills slot 0.
  store.push_back(program_);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of store, so store must not change from here on.
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  // "-": positionals come back in order as code 1; ":": a missing value is ':'.
  std::string shorts = "-:h";
  // Adds each declared letter, with a colon when it takes a value: -c HOST and a switch -J turn
  // the string into "-:hc:J".
  for (const Flag& f : flags_) {
    if (f.letter == 0) continue;
    shorts += f.letter;
    if (f.kind != Kind::kSwitch) shorts += ':';
  }

  Scan s;
  // Held until the function returns, because optarg and optind are globals that are still read
  // after each call and after the loop.
  std::lock_guard<std::mutex> lock(getoptMu);
  optind = 0;  // full reset of glibc's scanner
  // Stops getopt_long from printing its own messages; the texts are built below and printed by
  // Fail().
  opterr = 0;
  for (;;) {
    int longIndex = -1;
    int c = getopt_long(static_cast<int>(store.size()), argv.data(), shorts.c_str(),
                        table.longs.data(), &longIndex);
    if (c == -1) break;
    if (c == 1) {
      s.positionals.emplace_back(optarg);
      continue;
    }
    // optind has already moved past the argument just read. For a lone "--id" it is 2, and
    // store[1] is "--id".
    const std::string arg =
        optind > 0 && optind <= static_cast<int>(store.size()) ? store[optind - 1] : std::string();
    // Help and version only set a mark and the scan goes on, so a usage error later in the line
    // wins over them. Testing 'h' first also means a flag declared with that letter is never
    // reached by it.
    if (c == 'h' || (c == 0 && static_cast<size_t>(longIndex) == table.helpIdx)) {
      s.help = true;
    } else if (c == 0 && static_cast<size_t>(longIndex) == table.helpIdx + 1) {
      s.version = true;
    } else if (c == ':') {
      s.problem = arg + " needs a value";
    } else if (c == '?') {
      s.problem = unknownOption(arg);
    } else if (c > 1 && c != 'h') {
      for (Flag& f : flags_) {
        // The first flag declared with the letter takes it.
        if (f.letter != c) continue;
        s.problem = apply(f, f.kind == Kind::kSwitch ? std::string() : std::string(optarg));
        if (s.problem.empty()) given_.insert(f.name);
        break;
      }
    } else if (c == 0 && longIndex >= 0) {
      // longIndex counts table entries, so ids turns it back into a position in flags_.
      Flag& f = flags_[table.ids[longIndex]];
      s.problem = apply(f, f.kind == Kind::kSwitch ? std::string() : std::string(optarg));
      if (s.problem.empty()) given_.insert(f.name);
    }
    // The first problem ends the scan; the remaining arguments are not read.
    if (!s.problem.empty()) return s;
  }
  // Everything after "--" is positional.
  for (int i = optind; i < static_cast<int>(store.size()); ++i) s.positionals.push_back(store[i]);
  return s;
}

// Fills positionals in declaration order; those without an argument keep their variable's value.
// With only FILE declared, the arguments "a" "b" store "a" and report "b" as unexpected.
std::string Parser::takePositionals(const std::vector<std::string>& positionals) {
  size_t next = 0;
  for (auto& f : flags_) {
    if (f.kind != Kind::kPositional) continue;
    if (next < positionals.size()) {
      // The result can be dropped, since apply() accepts any text for a positional.
      apply(f, positionals[next++]);
      given_.insert(f.name);
    }
  }
  if (next < positionals.size()) return "unexpected argument \"" + positionals[next] + "\"";
  return "";
}

std::string Parser::missingRequired() const {
  for (const auto& f : flags_) {
    // Tests whether the flag was given, not what it holds, so an empty text value satisfies it.
    if (f.required && !given_.count(f.name)) {
      return (f.kind == Kind::kPositional ? f.name : flagLabel(f.name)) + " is required";
    }
  }
  return "";
}

std::optional<int> Parser::Parse(const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err) {
  // Stored before anything can fail, because Fail() prints there. The stream must outlive later
  // Fail() calls by the program.
  err_ = &err;
  // Forgets the flags of an earlier run, but the bound variables are not reset.
  given_.clear();
  Scan s = scan(args);
  // Answered before the required flags are checked, so --help works on its own. When both are
  // given, help wins over version.
  if (s.problem.empty() && s.help) {
    out << Help();
    return kExitOk;
  }
  if (s.problem.empty() && s.version) {
    // Prints the first word only: "velmora-cli test" reports its version as velmora-cli.
    out << program_.substr(0, program_.find(' ')) << " " << VersionText() << "\n";
    return kExitOk;
  }
  if (s.problem.empty()) s.problem = takePositionals(s.positionals);
  if (s.problem.empty()) s.problem = missingRequired();
  if (!s.problem.empty()) return Fail(s.problem);
  return std::nullopt;
}

std::optional<int> Parser::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args, std::cout, std::cerr);
}

int Parser::Fail(const std::string& message) const {
  std::ostream& err = err_ ? *err_ : std::cerr;
  err << program_ << ": " << message << "\n"
      << Usage() << "Try '" << program_ << " --help' for more.\n";
  return kExitUsage;
}

// Two passes put the flags before the positionals, whatever the order of declaration. Required
// flags are spelled out; a single optional one, even hidden, adds "[options]".
std::string Parser::Usage() const {
  std::string s = "usage: " + program_;
  bool optional = false;
  for (const auto& f : flags_) {
    if (f.kind == Kind::kPositional) continue;
    if (f.required) {
      s += " --" + f.name + " " + f.meta;
    } else {
      optional = true;
    }
  }
  if (optional) s += " [options]";
  for (const auto& f : flags_) {
    if (f.kind != Kind::kPositional) continue;
    s += f.required ? " " + f.meta : " [" + f.meta + "]";
  }
  return s + "\n";
}

std::string Parser::Help() const {
  std::ostringstream o;
  o << Usage() << "\n" << summary_ << "\n\n";
  // Rows are collected first because the column width depends on the longest left side.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : flags_) {
    if (f.hidden) continue;
    std::string left = f.kind == Kind::kPositional ? f.meta : "--" + f.name;
    if (f.letter != 0) left = std::string("-") + f.letter + ", " + left;
    if (!f.meta.empty() && f.kind != Kind::kPositional) left += " " + f.meta;
    std::string right = f.help;
    if (f.kind == Kind::kInt) right += Format(" (%lld to %lld)", f.lo, f.hi);
    if (f.kind == Kind::kTexts) right += " (may be repeated)";
    if (f.kind == Kind::kNumber) {
      right += " (" + numberText(f.dlo) + " to " + numberText(f.dhi) + ")";
    }
    // "required" takes the place of a default, so a text set by Default() after Required() is not
    // shown.
    if (f.required) {
      right += "; required";
    } else if (!f.def.empty() && f.kind != Kind::kPositional) {
      right += "; default " + f.def;
    }
    rows.emplace_back(left, right);
  }
  rows.emplace_back("-h, --help", "show this help and exit");
  rows.emplace_back("--version", "show the version and exit");
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  // The cap keeps one long flag from pushing all help texts to the right. A 35-character entry
  // gets its text on the next line, indented by 2 + 28 + 2 = 32 columns like the others.
  width = std::min<size_t>(width, 28);
  for (const auto& r : rows) {
    o << "  " << r.first;
    if (r.first.size() > width) {
      o << "\n  " << std::string(width, ' ');
    } else {
      o << std::string(width - r.first.size(), ' ');
    }
    o << "  " << r.second << "\n";
  }
  if (!epilog_.empty()) o << "\n" << epilog_ << (epilog_.back() == '\n' ? "" : "\n");
  return o.str();
}

}  // namespace velmora::flags
