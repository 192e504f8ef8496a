// The Debian packages as an operator meets them: build them with cpack,
// install them with dpkg on this machine, run the installed node and probe it
// with the installed client, check the desktop entry and the service units,
// and remove everything again. Needs root; skips without it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/net.h"
#include "support/process.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// The program's full path when it is on PATH, else empty.
std::string findProgram(const std::string& name) {
  // An unset PATH falls back to the usual system folders. The first match in PATH order wins, as
  // in a shell.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Skips where the packages can't be built or installed, and purges whatever the test body recorded
// in installed_. GoogleTest runs TearDown after a failed ASSERT too, so an aborted test still
// cleans up the machine.
class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: installs .deb files with dpkg";
    if (findProgram("dpkg").empty() || findProgram("cpack").empty()) {
      GTEST_SKIP() << "needs dpkg and cpack";
    }
  }
  void TearDown() override {
    // Empty when SetUp skipped or the test stopped before the install step; dpkg must not run
    // then.
    if (!installed_.empty()) {
      // Purge also removes configuration files, which a plain remove would leave behind. All names
      // go into one call, so dpkg can sort out dependencies among them.
      std::vector<std::string> purge = {"dpkg", "--purge"};
      purge.insert(purge.end(), installed_.begin(), installed_.end());
      auto r = RunProcess(purge, 120);
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists("/usr/bin/velmora-node"));
      EXPECT_FALSE(fs::exists("/usr/bin/velmora-cli"));
    }
  }
  std::vector<std::string> installed_;
};

TEST_F(Packages, InstallRunAndRemove) {
  const fs::path out = fs::path(VELMORA_BUILD_DIR) / "package-test";
  fs::remove_all(out);
  auto built =
      RunProcess({"cpack", "--config", std::string(VELMORA_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                  out.string()},
                 600);
  ASSERT_EQ(built.code, 0) << built.out << built.err;

  std::map<std::string, fs::path> debs;  // package name -> file
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string f = e.path().filename().string();
    if (e.path().extension() == ".deb") debs[f.substr(0, f.find('_'))] = e.path();
  }
  ASSERT_TRUE(debs.count("velmora")) << built.out;
  ASSERT_TRUE(debs.count("velmora-node")) << built.out;

  // Each package says what it is and what it needs.
  for (const auto& [name, file] : debs) {
    auto info = RunProcess({"dpkg-deb", "--field", file.string(), "Package", "Depends"}, 30);
    EXPECT_NE(info.out.find("Package: " + name), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("libc6"), std::string::npos) << name << ": " << info.out;
    // libcurl is loaded at first use, not linked: the package must still name it.
    EXPECT_NE(info.out.find("libcurl4"), std::string::npos) << name << ": " << info.out;
  }

  std::vector<std::string> install = {"dpkg", "-i"};
  for (const auto& [name, file] : debs) {
    install.push_back(file.string());
    installed_.push_back(name);
  }
  auto inst = RunProcess(install, 300);
  ASSERT_EQ(inst.code, 0) << inst.out << inst.err;

  for (const char* f : {"/usr/bin/velmora-cli", "/usr/bin/velmora-node",
                        "/usr/lib/systemd/system/velmora-node.service", "/etc/default/velmora-node",
                        "/usr/share/doc/velmora-node/README.md"}) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  // Every package has its copyright file and a manual page per program, made
  // from the program's own --help.
  for (const auto& [name, file] : debs) {
    const fs::path c = "/usr/share/doc/" + name + "/copyright";
    EXPECT_TRUE(fs::exists(c)) << c;
    EXPECT_NE(readFile(c).find("Upstream-Name: velmora"), std::string::npos) << c;
  }
  std::vector<std::string> programs = {"velmora-cli", "velmora-node"};
  if (debs.count("velmora-center")) programs.push_back("velmora-center");
  if (fs::exists("/usr/bin/velmora-gui")) programs.push_back("velmora-gui");
  for (const auto& prog : programs) {
    const std::string page = "/usr/share/man/man1/" + prog + ".1.gz";
    ASSERT_TRUE(fs::exists(page)) << page;
    auto text = RunProcess({"/bin/gzip", "-dc", page}, 30);
    EXPECT_NE(text.out.find(".SH NAME\n" + prog + " \\-"), std::string::npos) << text.out;
    auto help = RunProcess({"/usr/bin/" + prog, "--help"}, 30);
    // Every line of the help is in the page as it is (none needs roff escapes).
    std::stringstream lines(help.out);
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '.' || line.find('\\') != std::string::npos) continue;
      EXPECT_NE(text.out.find(line), std::string::npos) << prog << ": " << line;
      ++checked;
    }
    EXPECT_GT(checked, 5) << prog << ": " << help.out;
  }
  if (auto man = findProgram("man"); !man.empty()) {
    auto r = RunProcess({man, "-P", "cat", "velmora-cli"}, 30);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("velmora-cli compare"), std::string::npos) << r.out.substr(0, 400);
  }
  // systemd reads the defaults file as it is: a credentials path spelled
  // out, never a %-specifier it would not expand there.
  EXPECT_EQ(readFile("/etc/default/velmora-node").find("%d"), std::string::npos);

  if (debs.count("velmora-center")) {
    EXPECT_TRUE(fs::exists("/usr/bin/velmora-center"));
    EXPECT_TRUE(fs::exists("/usr/lib/systemd/system/velmora-center.service"));
  }
  if (fs::exists("/usr/bin/velmora-gui")) {
    const std::string desktop = "/usr/share/applications/velmora.desktop";
    ASSERT_TRUE(fs::exists(desktop));
    EXPECT_NE(readFile(desktop).find("Exec=velmora-gui"), std::string::npos);
    // Docks match the running window (class velmora-gui) to its entry.
    EXPECT_NE(readFile(desktop).find("StartupWMClass=velmora-gui"), std::string::npos);
    // A square icon (a wide wordmark would be cut at small sizes).
    const std::string svg = readFile("/usr/share/icons/hicolor/scalable/apps/velmora.svg");
    EXPECT_NE(svg.find("viewBox=\"0 0 64 64\""), std::string::npos) << svg.substr(0, 200);
    if (!findProgram("rsvg-convert").empty()) {
      for (int size : {16, 48, 256}) {
        const std::string png = "/usr/share/icons/hicolor/" + std::to_string(size) + "x" +
                                std::to_string(size) + "/apps/velmora.png";
        const std::string bytes = readFile(png);
        ASSERT_GE(bytes.size(), 24u) << png;
        // The PNG header's width and height (big-endian, bytes 16-23).
        auto be32 = [&](size_t at) {
          return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
                 (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
        };
        EXPECT_EQ(be32(16), uint32_t(size)) << png;
        EXPECT_EQ(be32(20), uint32_t(size)) << png;
      }
    }
    if (auto v = findProgram("desktop-file-validate"); !v.empty()) {
      auto r = RunProcess({v, desktop}, 30);
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
  }

  // The units load and keep their sandbox (systemd's own exposure score,
  // 0 best to 10 worst).
  if (auto sa = findProgram("systemd-analyze"); !sa.empty()) {
    for (const auto& name : installed_) {
      if (name == "velmora") continue;
      const std::string unit = "/usr/lib/systemd/system/" + name + ".service";
      auto v = RunProcess({sa, "verify", unit}, 60);
      EXPECT_EQ(v.code, 0) << v.out << v.err;
      auto s = RunProcess({sa, "security", "--offline=true", unit}, 60);
      auto at = s.out.find("Overall exposure level for " + name + ".service: ");
      ASSERT_NE(at, std::string::npos) << s.out << s.err;
      double score = std::atof(s.out.c_str() + s.out.find(": ", at) + 2);
      EXPECT_LE(score, 2.0) << s.out;
    }
  }

  // The installed programs work together.
  for (const char* prog : {"/usr/bin/velmora-cli", "/usr/bin/velmora-node"}) {
    auto v = RunProcess({prog, "--version"}, 30);
    EXPECT_EQ(v.code, 0) << prog << v.err;
    EXPECT_NE(v.out.find(" v0."), std::string::npos) << v.out;
  }
  int port = 0;
  {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    port = l->port();
  }
  const std::string p = std::to_string(port);
  Child node({"/usr/bin/velmora-node", "--id", "pkg-node", "--listen", "127.0.0.1", "--tcp", p,
              "--udp", p});
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(node.WaitFor("listening", 20)) << node.output();
  for (const char* proto : {"tcp", "udp"}) {
    auto r = RunProcess({"/usr/bin/velmora-cli", "probe", "--host", "127.0.0.1", "--port", p,
                         "--proto", proto, "--json"},
                        60);
    ASSERT_EQ(r.code, 0) << proto << ": " << r.out << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["reach"], "ok") << r.out;
    EXPECT_EQ(j["node_id"], "pkg-node") << r.out;
  }
  EXPECT_EQ(node.Stop(SIGTERM, 10), 0);
}

}  // namespace
}  // namespace velmora::testing
