// Error chains, contexts and the port-list syntax.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/net.h"
#include "base/portlist.h"

namespace velmora {
namespace {

// A shared object, because Is() matches by identity: wrapping this one keeps it recognisable,
// while a new error with equal text is a different one.
const Error kSentinel = Error::New("pkg: sentinel");

TEST(Error, WrapKeepsTextAndMatchesThroughTheChain) {
  Error inner = Error::Wrap("read", kSentinel);
  Error outer = Error::Wrap("measure: step", inner);
  EXPECT_EQ(outer.text(), "measure: step: read: pkg: sentinel");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_FALSE(outer.Is(Error::New("pkg: sentinel")));  // same text, other identity
  EXPECT_FALSE(IsTimeout(outer));
  EXPECT_TRUE(IsTimeout(Error::Wrap("x", Error::Wrap("y", Error::Timeout()))));
}

TEST(Error, ErrnoCodeIsFoundAlongTheChain) {
  Error e = Error::Wrap("dial tcp 1.2.3.4:5", Error::FromErrno("connect", ECONNREFUSED));
  EXPECT_EQ(e.FindCode(), ECONNREFUSED);
  EXPECT_NE(e.text().find("connect: Connection refused"), std::string::npos);
  // The errno for a timed-out connect counts as a timeout just like Error::Timeout() does.
  EXPECT_TRUE(IsTimeout(Error::FromErrno("connect", ETIMEDOUT)));
}

// The two defaults are opposites: an Expected without a value is an error, a Status without an
// error is success.
TEST(Expected, DefaultMadeIsAnErrorNotAValue) {
  Expected<int> e;
  EXPECT_FALSE(e.ok());
  Expected<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  Status s;
  EXPECT_TRUE(s.ok());
}

TEST(Context, CancelReachesChildrenButNotParent) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(seconds(60));
  Context sibling = parent.WithCancel();
  // The child goes first, to show that cancelling does not travel up or sideways; the parent's
  // cancel then reaches the sibling.
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  parent.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(sibling.Err().Is(kErrCanceled));
  // A child of a cancelled parent is born done.
  EXPECT_TRUE(parent.WithCancel().Done());
}

TEST(Context, DeadlineEndsSleepAndReportsATimeout) {
  Context c = Context::Background().WithTimeout(milliseconds(50));
  auto t0 = Clock::now();
  EXPECT_FALSE(c.SleepFor(seconds(5)));
  // The 50 ms deadline must cut the 5 s sleep short; 2 s leaves room for a slow machine and still
  // tells the two apart.
  EXPECT_LT(Clock::now() - t0, seconds(2));
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(c.Err().Is(kErrDeadlineExceeded));
  EXPECT_TRUE(IsTimeout(c.Err()));
}

TEST(Context, CancelInterruptsABlockedRead) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Holds the other end open. If it closed, the read would finish with end of data and prove
  // nothing about cancelling.
  Fd keep(sv[1]);
  TcpConn conn{Fd(sv[0])};
  Context c = Context::Background().WithCancel();
  conn.BindContext(&c);
  std::thread canceller([&] {
    // Gives the read below time to block first.
    std::this_thread::sleep_for(milliseconds(50));
    c.Cancel();
  });
  uint8_t b[4];
  auto r = conn.Read(b);
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrCanceled));
}

TEST(PortList, Table) {
  struct Case {
    const char* in;
    std::vector<int> want;
    std::vector<std::string> unread;  // the fields a person is told of
  } cases[] = {
      {"22, 3389；8000-8002", {22, 3389, 8000, 8001, 8002}, {}},
      {"443 443 80", {80, 443}, {}},
      {"0", {}, {"0"}},
      {"65536", {}, {"65536"}},
      {"-5", {}, {"-5"}},
      {"abc;28081", {28081}, {"abc"}},
      {"9-3", {}, {"9-3"}},
      {"1-70000", {}, {"1-70000"}},
      {"8080 - 8081", {8080, 8081}, {"-"}},
      {"8080-　8081", {8080, 8081}, {}},  // ideographic space trimmed inside a range
      {"+80", {80}, {}},
      {"8080,8081;9000-9002", {8080, 8081, 9000, 9001, 9002}, {}},
      {"80、443，22\t\n53", {22, 53, 80, 443}, {}},
      {"　80　", {80}, {}},
      {"", {}, {}},
      {"65535", {65535}, {}},
      {"99999999999999999999", {}, {"99999999999999999999"}},
      {"80 8o8o", {80}, {"8o8o"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePorts(c.in), c.want) << c.in;
    EXPECT_EQ(UnreadPortFields(c.in), c.unread) << c.in;
  }
}

TEST(DisplayWidth, CountsTerminalColumns) {
  struct Case {
    const char* in;
    size_t width;
  } cases[] = {
      {"", 0},        {"TCP/8080", 8}, {"被测", 4}, {"基线 UDP", 8}, {"—", 1},    {"（1/6）", 7},
      {"e\u0301", 1}, {"\xff", 1},     {"한국", 4}, {"ｶﾀ", 2},       {"ＡＢ", 4}, {"下行 ✓", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.in), c.width) << c.in;
  EXPECT_EQ(PadRight("被测", 6), "被测  ");
  EXPECT_EQ(PadLeft("被测", 6), "  被测");
  EXPECT_EQ(PadRight("基线下行", 4), "基线下行");
}

}  // namespace
}  // namespace velmora
