// Build identity: stamp reading, version text and build time.
#include "buildinfo/buildinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace velmora::buildinfo {
namespace {

TEST(BuildInfo, ParseStampAcceptsOnlyValidFourteenDigitTimes) {
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {"20260914141122", true},
      {"20240229235959", true},   // leap day
      {"20230229000000", false},  // no leap day in 2023
      {"20261301000000", false},
      {"20260100000000", false},  // month 13, day 0
      {"20260914241122", false},
      {"20260914146000", false},  // hour 24, minute 60
      {"20260914141160", false},  // second 60
      {"2026091414112", false},
      {"202609141411220", false},  // 13 and 15 digits
      {"2026091414112x", false},
      {" 20260914141122", false},  // stray characters
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseStamp(c.text).has_value(), c.reads) << c.text;
  }
  auto t = ParseStamp("20260914141122");
  ASSERT_TRUE(t);
  EXPECT_EQ(StampOf(*t), "20260914141122");
  EXPECT_EQ(DisplayTime(*t), "2026-09-14 22:11");
  // The display zone crosses midnight and a year end.
  EXPECT_EQ(DisplayTime(*ParseStamp("20261231200000")), "2027-01-01 04:00");
}

TEST(BuildInfo, ReleaseStampIsFourteenAsciiDigits) {
  EXPECT_TRUE(IsReleaseStamp("00000000000000"));
  EXPECT_TRUE(IsReleaseStamp("99999999999999"));  // digits, even if not a valid time
  EXPECT_FALSE(IsReleaseStamp("2026091414112"));
  EXPECT_FALSE(IsReleaseStamp("2026-09-141411"));
  EXPECT_FALSE(IsReleaseStamp("２０２６０９１４１４１１"));  // full-width digits
}

TEST(BuildInfo, StampedBuild) {
  Identity id = Compute(" \t20260914141122\n", "/nonexistent");
  EXPECT_TRUE(id.stamped);
  EXPECT_EQ(id.stamp, "20260914141122");
  EXPECT_EQ(id.version, "v0.12.20260914141122");
  EXPECT_EQ(id.builtText, "2026-09-14 22:11");
  EXPECT_EQ(VersionLine(id), "v0.12.20260914141122 · 构建于 2026-09-14 22:11");
}

TEST(BuildInfo, StampedBuildWithMalformedStampHasNoBuildTime) {
  Identity id = Compute("1.2-beta", "/nonexistent");
  EXPECT_TRUE(id.stamped);
  EXPECT_EQ(id.version, "v0.12.1.2-beta");
  EXPECT_FALSE(id.built);
  EXPECT_EQ(id.builtText, "");
  EXPECT_EQ(VersionLine(id), "v0.12.1.2-beta");
}

TEST(BuildInfo, DevelopmentBuildNamesItselfAfterTheProgramFile) {
  char path[] = "/tmp/velmora_buildinfo_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // 2026-09-14 14:11:22 UTC
  struct timespec times[2] = {{1789395082, 0}, {1789395082, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);

  Identity id = Compute("   ", path);  // only spaces: no stamp
  EXPECT_FALSE(id.stamped);
  EXPECT_EQ(id.stamp, "20260914141122");
  EXPECT_EQ(id.version, "v0.12.20260914141122-dev");  // UTC in the version
  EXPECT_EQ(id.builtText, "2026-09-14 22:11");        // display zone in the text
  std::remove(path);

  Identity none = Compute("", path);  // the file is gone
  EXPECT_EQ(none.version, "v0.12.0-dev");
  EXPECT_FALSE(none.built);
  EXPECT_EQ(VersionLine(none), "v0.12.0-dev");
}

TEST(BuildInfo, CurrentMatchesTheBuildSettings) {
  const Identity& id = Current();
  EXPECT_EQ(id.stamped, !BuildStamp().empty());
  EXPECT_EQ(&id, &Current());  // computed once
  EXPECT_EQ(id.version.rfind("v0.12.", 0), 0u);
  std::string_view key = ReleasePublicKeyHex();
  EXPECT_TRUE(key.empty() || key.size() == 64);
  EXPECT_FALSE(DefaultCenter().empty());
}

}  // namespace
}  // namespace velmora::buildinfo
