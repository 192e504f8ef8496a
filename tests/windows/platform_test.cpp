// The Windows side of base and platform, run under Wine (or on Windows):
// Winsock waits and their cancellation, refused connections, TCP counters,
// the roaming folder, files with non-ASCII names, the update swap and the
// clock a watch runs on.
#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "base/win32.h"
#include "measure/tcpinfo_v0.h"
#include "measure/tcpstat.h"
#include "platform/append.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/host.h"
#include "platform/tcpinfo.h"
#include "update/detail.h"
#include "update/update.h"

namespace velmora {
namespace {

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct Pair {
  std::unique_ptr<TcpConn> client, server;
};

Pair connectedPair() {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(l.ok()) << l.error().text();
  auto c = DialTcp(Context::Background(), "127.0.0.1", l->port(), seconds(5));
  EXPECT_TRUE(c.ok()) << c.error().text();
  Pair p;
  p.client = std::move(c).value();
  for (int i = 0; i < 500 && !p.server; ++i) {
    auto s = l->AcceptNow();
    if (s.ok())
      p.server = std::move(s).value();
    else
      std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_TRUE(p.server != nullptr);
  return p;
}

TEST(WinNet, DataCrossesAndAReadWaitsForItsDeadline) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server);
  const std::string msg = "hello, 世界";
  auto w = p.client->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  ASSERT_TRUE(w.ok()) << w.error().text();
  std::string got(msg.size(), '\0');
  p.server->SetReadDeadline(Clock::now() + seconds(5));
  ASSERT_TRUE(ReadFull(*p.server, {reinterpret_cast<uint8_t*>(got.data()), got.size()}));
  EXPECT_EQ(got, msg);

  uint8_t b[16];
  const TimePoint t0 = Clock::now();
  p.server->SetReadDeadline(t0 + milliseconds(200));
  auto r = p.server->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().text();
  EXPECT_GE(Clock::now() - t0, milliseconds(190));

  ASSERT_TRUE(p.client->CloseWrite());
  p.server->SetReadDeadline(Clock::now() + seconds(5));
  auto eof = p.server->Read(b);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().Is(kErrEOF)) << eof.error().text();
}

// The context's wake-up (a loopback datagram socket) ends a WSAPoll that
// another thread is blocked in.
TEST(WinNet, CancelFromAnotherThreadEndsABlockedRead) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server);
  Context ctx = Context::Background().WithCancel();
  p.server->BindContext(&ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(150));
    ctx.Cancel();
  });
  uint8_t b[16];
  const TimePoint t0 = Clock::now();
  auto r = p.server->Read(b);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().text();
  EXPECT_LT(Clock::now() - t0, seconds(3));
}

TEST(WinNet, RefusedConnectionKeepsTheWinsockCode) {
  int port;
  {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    port = l->port();
  }  // closed: nobody listens there now
  auto c = DialTcp(Context::Background(), "127.0.0.1", port, seconds(5));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().FindCode(), WSAECONNREFUSED) << c.error().text();
  EXPECT_NE(c.error().text().find("dial tcp 127.0.0.1:"), std::string::npos);
}

// Wine refuses SIO_TCP_INFO: no counters, which the engine shows as none
// rather than as a failure. Windows answers with the connection's own.
TEST(WinTcpInfo, CountersOrNoneWhereRefused) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server);
  const std::string msg(100000, 'x');
  ASSERT_TRUE(p.client->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).ok());
  auto c = measure::ReadKernelCounters(p.client->fd());
  if (underWine()) {
    EXPECT_FALSE(c.has_value());
    EXPECT_FALSE(measure::tcpStat(*p.client).has_value());
  } else {
    ASSERT_TRUE(c.has_value());
    EXPECT_GT(c->mss, 0u);
    EXPECT_GE(c->bytesOut, msg.size());
  }
  EXPECT_FALSE(platform::ReadBytesAcked(p.client->fd()).has_value());
}

TEST(WinDirs, ConfigDirIsTheRoamingAppDataFolder) {
  auto dir = platform::ConfigDir();
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  EXPECT_NE(dir->find("Roaming"), std::string::npos) << *dir;
  DWORD attrs = GetFileAttributesW(Widen(*dir).c_str());
  EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(std::string(platform::OSName()), "windows");
  EXPECT_EQ(std::string(platform::ArchName()), "amd64");
}

std::string tempDir(const char* name) {
  wchar_t buf[MAX_PATH];
  GetTempPathW(MAX_PATH, buf);
  std::string dir = Narrow(buf) + name + std::to_string(GetCurrentProcessId());
  EXPECT_TRUE(platform::MakeDirs(dir + "/子目录", 0700));
  return dir + "/子目录";
}

// A file's bytes, or a marker that cannot be mistaken for them.
std::string contents(const std::string& path) {
  auto got = platform::ReadFile(path);
  return got.ok() ? got.value() : "<unreadable: " + got.error().text() + ">";
}

TEST(WinDirs, FilesWithNonAsciiNamesRoundTrip) {
  const std::string dir = tempDir("velmora-files-");
  const std::string path = dir + "/凭据 ü.json";
  ASSERT_TRUE(platform::ReplaceFile(path, "one", 0600));
  ASSERT_TRUE(platform::ReplaceFile(path, "two", 0600));  // over an existing file
  auto got = platform::ReadFile(path);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "two");
  auto tooBig = platform::ReadFile(path, 2);
  EXPECT_FALSE(tooBig.ok());
  ASSERT_TRUE(platform::RemoveFile(path));
  ASSERT_TRUE(platform::RemoveFile(path));  // gone already: no failure
  auto missing = platform::ReadFile(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().FindCode(), ENOENT);
}

// A log file gets each append at its end, under a non-ASCII name, and the
// file is made by the first one.
TEST(WinDirs, AppendsLandAtTheEnd) {
  const std::string dir = tempDir("velmora-append-");
  const std::string path = dir + "/监测 ü.jsonl";
  ASSERT_TRUE(platform::RemoveFile(path));  // from an earlier run (Wine reuses process ids)
  ASSERT_TRUE(platform::AppendFileSynced(path, "one\n", 0600));
  ASSERT_TRUE(platform::AppendFileSynced(path, "two\n", 0600));
  EXPECT_EQ(contents(path), "one\ntwo\n");
  ASSERT_TRUE(platform::RemoveFile(path));
}

// An exclusive create refuses a file that is there and leaves it alone; a
// replacement leaves no temporary file behind.
TEST(WinDirs, ExclusiveWriteRefusesAnExistingFile) {
  const std::string dir = tempDir("velmora-excl-");
  const std::string key = dir + "/release.key";
  ASSERT_TRUE(platform::RemoveFile(key));  // from an earlier run (Wine reuses process ids)
  ASSERT_TRUE(platform::WriteFileSynced(key, "first", 0600, platform::Create::Exclusive));
  auto again = platform::WriteFileSynced(key, "second", 0600, platform::Create::Exclusive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text().rfind("create " + key + ": ", 0), 0u) << again.error().text();
  EXPECT_EQ(contents(key), "first");
  ASSERT_TRUE(platform::WriteFileSynced(key, "third", 0600));  // truncating write
  EXPECT_EQ(contents(key), "third");
  ASSERT_TRUE(platform::ReplaceFile(key, "fourth", 0600));
  EXPECT_EQ(contents(key), "fourth");
  EXPECT_FALSE(platform::ReadFile(key + ".tmp").ok());
}

// The running program is renamed to .old, the new file takes its place, and
// the next start's clean-up removes .old.
TEST(WinUpdate, SwapKeepsTheOldProgramAsideAndCleanupRemovesIt) {
  const std::string dir = tempDir("velmora-swap-");
  const std::string program = dir + "/velmora-测试.exe";
  ASSERT_TRUE(update::detail::WriteProgram(program, "old program"));
  ASSERT_TRUE(update::detail::WriteProgram(program + ".new", "new program"));
  // Held open the way a running program's file is: no delete sharing.
  HANDLE running = CreateFileW(Widen(program).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(running, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(Widen(program).c_str()));
  CloseHandle(running);

  ASSERT_TRUE(update::Swap(program, program + ".new"));
  EXPECT_EQ(contents(program), "new program");
  EXPECT_EQ(contents(program + ".old"), "old program");
  EXPECT_FALSE(platform::ReadFile(program + ".new").ok());

  update::Cleanup(program);
  EXPECT_FALSE(platform::ReadFile(program + ".old").ok());
  EXPECT_TRUE(platform::ReadFile(program).ok());
  EXPECT_EQ(update::detail::DirOf(program), dir);
}

TEST(WinUpdate, FailedSwapLeavesTheProgramAsItWas) {
  const std::string dir = tempDir("velmora-swapfail-");
  const std::string program = dir + "/velmora.exe";
  ASSERT_TRUE(update::detail::WriteProgram(program, "old program"));
  auto st = update::Swap(program, dir + "/missing.new");
  ASSERT_FALSE(st);
  EXPECT_EQ(contents(program), "old program");
}

TEST(WinError, WinsockCodesHaveTextAndTimeouts) {
  Error e = Error::FromErrno("connect", WSAECONNREFUSED);
  EXPECT_GT(e.text().size(), std::string("connect: ").size());
  EXPECT_EQ(e.code(), WSAECONNREFUSED);
  EXPECT_TRUE(IsTimeout(Error::FromErrno("read", WSAETIMEDOUT)));
  EXPECT_FALSE(IsTimeout(e));
}

// The clock a watch's schedule runs on goes on at the pace of real time.
TEST(WinClock, TheScheduleClockRuns) {
  const auto a = platform::AwakeOrAsleepSinceBoot();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto passed = platform::AwakeOrAsleepSinceBoot() - a;
  EXPECT_GT(a.count(), 0);
  EXPECT_GE(passed, std::chrono::milliseconds(80));
  EXPECT_LT(passed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace velmora
