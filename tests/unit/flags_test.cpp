// The shared command-line parser: values, errors, help and version.
#include "base/flags.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace velmora::flags {
namespace {

// Parse targets, whose starting values double as the defaults: with no --count on the command
// line, count stays 4. A starting value need not lie in the flag's range, as port starts at 0
// while --port accepts 1 to 65535.
struct Vars {
  std::string host;
  int port = 0;
  uint32_t count = 4;
  double rate = 0;
  std::string proto = "tcp";
  bool json = false;
  std::string file;
};

struct Outcome {
  // Empty when parsing succeeded and the command may go on; otherwise the exit code to end with,
  // which is also set, to kExitOk, for help and version.
  std::optional<int> code;
  std::string out, err;
  Vars v;
  bool givenRate = false;
};

// Builds a new parser on each call and binds it to the fields of the local Outcome, so no values
// carry over from one call to the next.
Outcome parse(std::vector<std::string> args) {
  Outcome o;
  Parser p("velmora-cli demo", "A demo command.");
  p.Text("host", &o.v.host, "H", "node").Required();
  p.Int("port", &o.v.port, 1, 65535, "P", "port");
  p.Int("count", &o.v.count, 1u, 1000u, "N", "how many");
  // The text given to Default is what the help shows; the variable itself still starts at 0.
  p.Number("rate", &o.v.rate, 0, 1000, "MBIT/S", "cap").Default("none");
  p.Choice("proto", &o.v.proto, {"tcp", "udp"}, "transport");
  p.Switch("json", &o.v.json, "json");
  p.Positional("FILE", &o.v.file, "input");
  std::ostringstream out, err;
  o.code = p.Parse(args, out, err);
  o.out = out.str();
  o.err = err.str();
  // Tells an absent --rate from an explicit 0, which the value alone cannot do. It has to be asked
  // after Parse.
  o.givenRate = p.Given("rate");
  return o;
}

TEST(Flags, ReadsEveryKindOfValue) {
  auto o = parse({"--host", "n1", "--port=8080", "--count", "7", "--rate", "0.5", "--proto", "udp",
                  "--json", "in.json"});
  // Tests that the optional is empty, not that the code is zero: an exit code of kExitOk would
  // fail here too.
  ASSERT_FALSE(o.code) << o.err;
  EXPECT_EQ(o.v.host, "n1");
  EXPECT_EQ(o.v.port, 8080);
  EXPECT_EQ(o.v.count, 7u);
  EXPECT_DOUBLE_EQ(o.v.rate, 0.5);
  EXPECT_EQ(o.v.proto, "udp");
  EXPECT_TRUE(o.v.json);
  EXPECT_EQ(o.v.file, "in.json");
  EXPECT_TRUE(o.givenRate);

  // Defaults stay; options may follow positionals; "--" ends the options.
  o = parse({"x.json", "--host", "n1"});
  ASSERT_FALSE(o.code) << o.err;
  EXPECT_EQ(o.v.file, "x.json");
  EXPECT_EQ(o.v.count, 4u);
  EXPECT_EQ(o.v.proto, "tcp");
  EXPECT_FALSE(o.givenRate);
  // Without the "--", the last argument would be read as an unknown option instead of the file's
  // name.
  o = parse({"--host", "n1", "--", "--odd-name"});
  ASSERT_FALSE(o.code) << o.err;
  EXPECT_EQ(o.v.file, "--odd-name");
}

TEST(Flags, BadInputIsAUsageErrorNamingTheProblem) {
  // Each row breaks one rule. The ports 0 and 65536 lie just outside the range, the twenty-digit
  // one overflows even 64 bits, and -1 would wrap to a huge count if converted to unsigned
  // unchecked. NaN needs its own row because it compares false against both limits.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--port", "80"}, "--host is required"},
      {{"--host", "h", "--port", "abc"},
       "--port wants a whole number from 1 to 65535, not \"abc\""},
      {{"--host", "h", "--port", "80x"}, "--port wants a whole number"},
      {{"--host", "h", "--port", ""}, "--port wants a whole number"},
      {{"--host", "h", "--port", "0"}, "--port wants a whole number"},
      {{"--host", "h", "--port", "65536"}, "--port wants a whole number"},
      {{"--host", "h", "--port", "99999999999999999999"}, "--port wants a whole number"},
      {{"--host", "h", "--count", "-1"}, "--count wants a whole number from 1 to 1000"},
      {{"--host", "h", "--rate", "fast"}, "--rate wants a number from 0 to 1000"},
      {{"--host", "h", "--rate", "nan"}, "--rate wants a number"},
      {{"--host", "h", "--rate", "inf"}, "--rate wants a number"},
      {{"--host", "h", "--rate", "1001"}, "--rate wants a number"},
      {{"--host", "h", "--proto", "sctp"}, "--proto wants one of tcp|udp, not \"sctp\""},
      {{"--host", "h", "--bogus"}, "unknown or ambiguous option --bogus"},
      {{"--host", "h", "-x"}, "unknown option -x"},
      {{"--host", "h", "--json=yes"}, "--json=yes"},
      {{"--host"}, "--host needs a value"},
      {{"--host", "h", "a", "b"}, "unexpected argument \"b\""},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    // Stops the test before the next line can dereference an empty optional.
    ASSERT_TRUE(o.code) << c.says;
    EXPECT_EQ(*o.code, kExitUsage) << c.says;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("usage: velmora-cli demo --host H [options] [FILE]"), std::string::npos)
        << o.err;
    EXPECT_TRUE(o.out.empty());
  }
}

TEST(Flags, HelpAndVersionGoToStdoutAndWinOverMissingFlags) {
  // The prefix --he is enough because no other option here starts with it; --h would also fit
  // --host.
  for (auto help : {"--help", "-h", "--he"}) {
    auto o = parse({help});
    ASSERT_TRUE(o.code) << help;
    EXPECT_EQ(*o.code, kExitOk);
    EXPECT_TRUE(o.err.empty());
    EXPECT_NE(o.out.find("usage: velmora-cli demo --host H [options] [FILE]\n\nA demo command."),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("--port P"), std::string::npos);
    // The 0 comes from the starting value of Vars::port.
    EXPECT_NE(o.out.find("(1 to 65535); default 0"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("default none"), std::string::npos);
    EXPECT_NE(o.out.find("--proto tcp|udp"), std::string::npos);
    EXPECT_NE(o.out.find("; required"), std::string::npos);
  }
  auto o = parse({"--version"});
  ASSERT_TRUE(o.code);
  EXPECT_EQ(*o.code, kExitOk);
  // Only the program's name is printed, without the "demo" of the parser's full title.
  EXPECT_EQ(o.out, "velmora-cli " + VersionText() + "\n");
}

TEST(Flags, ParsersOnSeveralThreadsDoNotMix) {
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t, &wrong] {
      const std::string host = std::to_string(t) + ".example";
      for (int i = 0; i < 200; ++i) {
        // Each thread gets its own ports, 1 to 200 for the first and 3001 to 3200 for the last, so
        // a value leaking between parsers shows up as a mismatch.
        const int port = t * 1000 + i + 1;
        auto o = parse({"--host", host, "--port", std::to_string(port)});
        if (o.code || o.v.host != host || o.v.port != port) ++wrong;
      }
    });
  }
  // All threads must end before the count is read, and before the counter they hold by reference
  // goes away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Flags, RepeatedTextFlagKeepsEveryValueInOrder) {
  std::vector<std::string> files;
  Parser p("velmora-release sign", "Signs.");
  p.Texts("file", &files, "ENTRY", "one archive").Required();
  std::ostringstream out, err;
  ASSERT_FALSE(p.Parse({"--file", "a", "--file=b,c", "--file", "a"}, out, err)) << err.str();
  // A comma does not split a value, and the repeated "a" is kept.
  EXPECT_EQ(files, (std::vector<std::string>{"a", "b,c", "a"}));
  EXPECT_NE(p.Help().find("(may be repeated)"), std::string::npos);

  std::vector<std::string> none;
  Parser q("velmora-release sign", "Signs.");
  q.Texts("file", &none, "ENTRY", "one archive").Required();
  // Required also holds for a repeatable flag: giving it zero times is a usage error.
  EXPECT_EQ(q.Parse({}, out, err), kExitUsage);
}

}  // namespace
}  // namespace velmora::flags
