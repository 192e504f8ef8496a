// Command-line flags for every velmora program and command.
//
// One Parser per program or sub-command. Declare each flag with a pointer to
// the variable that receives it; the variable's value at declaration time is
// the default shown in --help. Parse() then reads GNU long options
// (getopt_long: "--name VALUE", "--name=VALUE", a bare "--name" for switches,
// unambiguous prefixes, "--" ends the options), and the one-letter spellings
// given with Short(), and checks every value:
// numbers must read completely and lie in their range, choices must be one of
// their words, required flags must be present. Every program answers
// "-h"/"--help" (help on stdout, exit 0) and "--version" (exit 0).
//
//   velmora::flags::Parser p("velmora-node", "Serves measurement tests.");
//   p.Text("id", &cfg.id, "NAME", "node identifier").Required();
//   p.Int("max-conns", &cfg.maxConns, 1, 100000, "N", "connections served at once");
//   p.Number("rate", &mbps, 0, 100000, "MBIT/S", "rate cap per stream");
//   p.Choice("proto", &proto, {"tcp", "udp"}, "transport");
//   p.Switch("json", &json, "print the JSON record");
//   p.Positional("FILE", &file, "report document");   // optional: Required()
//   if (auto code = p.Parse(argc, argv)) return *code;   // help, version or usage error
//   if (bad combination) return p.Fail("--a and --b go together");   // prints, returns 2
//
// Exit statuses shared by every velmora program (kExit*): 0 when the command
// did its work (a measurement that found a blocked port is a result), 1 when
// it could not do it at all (name not resolved, nothing reachable, center
// error), 2 on bad usage.
//
// A Parser is used by one thread; Parse() itself may run on several threads at
// once (getopt_long's global state is kept under a lock).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace velmora::flags {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The version text --version prints after the program name. Every program
// sets it first thing in main():
//   flags::SetVersionText(buildinfo::Current().version);
std::string VersionText();
void SetVersionText(std::string text);

class Parser {
 public:
  // `program` is what the user typed to get here ("velmora-cli test");
  // `summary` is one or two sentences for the top of --help.
  Parser(std::string program, std::string summary);

  // A text value.
  Parser& Text(const char* name, std::string* out, const char* meta, const char* help);
  // A text flag that may be given several times; each value is appended.
  Parser& Texts(const char* name, std::vector<std::string>* out, const char* meta,
                const char* help);
  // A whole number in [lo, hi]; any integer type.
  template <class T>
  Parser& Int(const char* name, T* out, T lo, T hi, const char* meta, const char* help) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    return addInt(name, meta, help, static_cast<long long>(*out), static_cast<long long>(lo),
                  static_cast<long long>(hi), [out](long long v) { *out = static_cast<T>(v); });
  }
  // A finite decimal number in [lo, hi] ("2", "0.5", "1e3").
  Parser& Number(const char* name, double* out, double lo, double hi, const char* meta,
                 const char* help);
  // One word out of `words`.
  Parser& Choice(const char* name, std::string* out, std::vector<std::string> words,
                 const char* help);
  // A switch without value: present means true.
  Parser& Switch(const char* name, bool* out, const char* help);
  // The next positional argument, in declaration order. Optional unless
  // Required() follows.
  Parser& Positional(const char* meta, std::string* out, const char* help);

  // Marks the flag or positional declared last as required.
  Parser& Required();
  // Replaces the default shown in --help for the flag declared last ("none").
  Parser& Default(std::string shown);
  // Leaves the flag declared last out of --help (old spellings kept working).
  Parser& Hidden();
  // Gives the flag declared last a one-letter spelling as well ("-c HOST",
  // "-cHOST", "-J"; switches may be bundled: "-uJ").
  Parser& Short(char letter);
  // Free text appended to --help (examples, notes on units).
  Parser& Epilog(std::string text);

  // Reads the arguments (without the program name). Returns nothing when the
  // program should go on; otherwise the exit status to return at once, after
  // printing the help or version to `out` or the usage error to `err`.
  std::optional<int> Parse(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);
  // Same with main()'s arguments (argv[0] skipped), printing to stdout/stderr.
  std::optional<int> Parse(int argc, char** argv);

  // True when the flag (by name, without "--") or positional (by meta) was
  // given on the command line.
  bool Given(const std::string& name) const;

  // Prints "program: message" and the --help hint to the error stream of the
  // last Parse() (stderr before one) and returns kExitUsage.
  int Fail(const std::string& message) const;

  // The --help text.
  std::string Help() const;
  // The one-line synopsis: "usage: velmora-cli probe --host H --port P [options]".
  std::string Usage() const;

 private:
  enum class Kind { kText, kTexts, kInt, kNumber, kChoice, kSwitch, kPositional };
  struct Flag {
    Kind kind = Kind::kText;
    std::string name;  // without "--"; the meta for positionals
    std::string meta;
    std::string help;
    std::string def;  // default shown in --help, empty for none
    bool required = false;
    bool hidden = false;
    char letter = 0;  // the short spelling, 0 for none
    long long lo = 0, hi = 0;
    double dlo = 0, dhi = 0;
    std::vector<std::string> words;
    std::string* text = nullptr;
    std::vector<std::string>* texts = nullptr;
    bool* sw = nullptr;
    double* num = nullptr;
    std::function<void(long long)> setInt;
  };

  Parser& addInt(const char* name, const char* meta, const char* help, long long def, long long lo,
                 long long hi, std::function<void(long long)> set);
  static Flag makeFlag(Kind kind, std::string name, std::string meta, std::string help,
                       std::string def);
  Parser& add(Flag f);
  // Applies one value; returns an error text or empty.
  std::string apply(Flag& f, const std::string& value);
  // What one pass of getopt_long over the arguments found.
  struct Scan {
    std::string problem;  // the first usage error, empty when none
    bool help = false, version = false;
    std::vector<std::string> positionals;
  };
  Scan scan(const std::vector<std::string>& args);
  // Hands the positionals to their declarations in order; an error text or empty.
  std::string takePositionals(const std::vector<std::string>& positionals);
  // The first required flag or positional not given, as an error text, or empty.
  std::string missingRequired() const;

  std::string program_;
  std::string summary_;
  std::string epilog_;
  std::vector<Flag> flags_;
  std::set<std::string> given_;
  std::ostream* err_ = nullptr;
};

}  // namespace velmora::flags
