#include "release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "report/rfc3339.h"
#include "update/buildinfo.h"
#include "update/sign.h"
#include "update/update.h"

namespace velmora::release {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage:\n"
    "  velmora-release keygen OUT\n"
    "  velmora-release pubkey KEY\n"
    "  velmora-release sign --key KEY --stamp YYYYMMDDhhmmss --version TEXT [--notes TEXT]\n"
    "                       [--published RFC3339]\n"
    "                       --file app=gui,os=linux,arch=amd64,member=velmora-gui,path=ARCHIVE ...\n"
    "                       --out DIR\n"
    "  velmora-release verify --pubkey HEX FILE\n";

struct Usage {
  std::string text;
};

Expected<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::FromErrno("open " + path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::FromErrno("read " + path, errno);
  return ss.str();
}

// Writes path in one step: a temporary file beside it, flushed, renamed.
Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("create " + tmp, errno);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    off += static_cast<size_t>(n);
  }
  int code = off == bytes.size() ? 0 : errno;
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(tmp.c_str());
    return Error::FromErrno("write " + path, code);
  }
  return Status::Ok();
}

// "app=gui,os=linux,arch=amd64,member=velmora-gui,path=ARCHIVE". The path
// runs to the end of the text when it comes last, so it may hold commas.
struct FileSpec {
  update::File file;
  std::string path;
};

FileSpec parseFileSpec(const std::string& spec) {
  std::map<std::string, std::string> kv;
  size_t at = 0;
  while (at <= spec.size()) {
    size_t eq = spec.find('=', at);
    if (eq == std::string::npos) throw Usage{"--file: want key=value pairs: " + spec};
    std::string key = spec.substr(at, eq - at);
    size_t end = key == "path" ? std::string::npos : spec.find(',', eq + 1);
    std::string value = spec.substr(eq + 1, end == std::string::npos ? end : end - eq - 1);
    if (key != "app" && key != "os" && key != "arch" && key != "member" && key != "path") {
      throw Usage{"--file: unknown key " + Quote(key)};
    }
    if (!kv.emplace(key, value).second) throw Usage{"--file: " + key + " given twice"};
    if (end == std::string::npos) break;
    at = end + 1;
  }
  for (const char* k : {"app", "os", "arch", "member", "path"}) {
    if (kv[k].empty()) throw Usage{std::string("--file: ") + k + "= is missing: " + spec};
  }
  FileSpec f;
  f.file.app = kv["app"];
  f.file.os = kv["os"];
  f.file.arch = kv["arch"];
  f.file.member = kv["member"];
  f.path = kv["path"];
  f.file.name = fs::path(f.path).filename().string();
  return f;
}

int keygen(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 1) throw Usage{"keygen takes one file name"};
  auto key = update::GenerateKey();
  if (!key) {
    err << "velmora-release: " << key.error().text() << "\n";
    return 1;
  }
  if (auto st = update::WriteKeyFile(a[0], key->privatePem); !st) {
    err << "velmora-release: " << st.error().text() << "\n";
    return 1;
  }
  out << key->publicHex << "\n";
  err << "private key written to " << a[0]
      << " (mode 0600); build with -DVELMORA_RELEASE_PUBKEY=" << key->publicHex << "\n";
  return 0;
}

int pubkey(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 1) throw Usage{"pubkey takes one key file"};
  auto key = update::ReadKeyFile(a[0]);
  if (!key) {
    err << "velmora-release: " << key.error().text() << "\n";
    return 1;
  }
  out << key->publicHex << "\n";
  return 0;
}

int sign(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  std::string keyFile, outDir;
  update::Manifest m;
  std::vector<FileSpec> specs;
  bool haveStamp = false, haveVersion = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& flag = a[i];
    if (i + 1 >= a.size()) throw Usage{flag + " needs a value"};
    const std::string& v = a[++i];
    if (flag == "--key") {
      keyFile = v;
    } else if (flag == "--stamp") {
      m.stamp = v;
      haveStamp = true;
    } else if (flag == "--version") {
      m.version = v;
      haveVersion = true;
    } else if (flag == "--notes") {
      m.notes = v;
    } else if (flag == "--published") {
      m.published = v;
    } else if (flag == "--file") {
      specs.push_back(parseFileSpec(v));
    } else if (flag == "--out") {
      outDir = v;
    } else {
      throw Usage{"unknown flag " + flag};
    }
  }
  if (keyFile.empty() || outDir.empty() || !haveStamp || !haveVersion || specs.empty()) {
    throw Usage{"sign needs --key, --stamp, --version, --out and at least one --file"};
  }
  if (!buildinfo::ParseStamp(m.stamp)) {
    throw Usage{"--stamp must be 14 digits YYYYMMDDhhmmss (UTC): " + Quote(m.stamp)};
  }
  if (buildinfo::TrimSpace(m.version).empty()) throw Usage{"--version is empty"};
  if (m.published.empty()) {
    m.published = FormatRfc3339(std::chrono::floor<std::chrono::seconds>(SysNow()));
  } else if (!ParseRfc3339(m.published)) {
    throw Usage{"--published is not RFC 3339: " + Quote(m.published)};
  }

  auto key = update::ReadKeyFile(keyFile);
  if (!key) {
    err << "velmora-release: " << key.error().text() << "\n";
    return 1;
  }

  std::set<std::string> seen, names;
  std::vector<std::string> contents;
  for (auto& s : specs) {
    const std::string what = s.file.app + "/" + s.file.os + "/" + s.file.arch;
    if (!seen.insert(what).second) throw Usage{"two files for " + what};
    if (!names.insert(s.file.name).second) throw Usage{"two files named " + s.file.name};
    if (!update::IsPlainName(s.file.name) || !update::IsPlainName(s.file.member)) {
      throw Usage{"archive and member names must be plain file names: " + Quote(s.file.name) +
                  ", " + Quote(s.file.member)};
    }
    auto bytes = readFile(s.path);
    if (!bytes) {
      err << "velmora-release: " << bytes.error().text() << "\n";
      return 1;
    }
    s.file.size = static_cast<int64_t>(bytes->size());
    if (s.file.size < 1 || s.file.size > update::kMaxSize) {
      err << "velmora-release: " << s.path << ": " << s.file.size
          << " bytes; an archive must hold 1 to " << update::kMaxSize << " bytes\n";
      return 1;
    }
    // A release every client would refuse is not made at all.
    if (auto exe = update::Extract(*bytes, s.file.name, s.file.member); !exe) {
      err << "velmora-release: " << s.path << ": " << exe.error().text() << "\n";
      return 1;
    }
    s.file.sha256 = update::Sha256Hex(*bytes);
    m.files.push_back(s.file);
    contents.push_back(std::move(*bytes));
  }

  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (ec) {
    err << "velmora-release: create " << outDir << ": " << ec.message() << "\n";
    return 1;
  }
  // Archives first, the manifest last: the center never offers a release
  // whose archive is not there yet.
  for (size_t i = 0; i < specs.size(); ++i) {
    const std::string dest = (fs::path(outDir) / specs[i].file.name).string();
    if (auto st = writeFile(dest, contents[i], 0644); !st) {
      err << "velmora-release: " << st.error().text() << "\n";
      return 1;
    }
  }
  auto env = update::SignManifest(m, *key);
  if (!env) {
    err << "velmora-release: " << env.error().text() << "\n";
    return 1;
  }
  if (auto check = update::Parse(*env, update::DecodeKey(key->publicHex)); !check) {
    err << "velmora-release: the signed manifest does not verify: " << check.error().text() << "\n";
    return 1;
  }
  const std::string manifestPath = (fs::path(outDir) / "update.json").string();
  if (auto st = writeFile(manifestPath, *env, 0644); !st) {
    err << "velmora-release: " << st.error().text() << "\n";
    return 1;
  }
  out << "signed " << m.version << " (stamp " << m.stamp << ", published " << m.published
      << ") with key " << key->publicHex << "\n";
  for (const auto& f : m.files) {
    out << "  " << f.app << "/" << f.os << "/" << f.arch << "  " << f.name << "  " << f.size
        << " bytes  sha256 " << f.sha256 << "\n";
  }
  out << "wrote " << manifestPath << "\n";
  return 0;
}

int verify(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 3 || a[0] != "--pubkey") throw Usage{"verify takes --pubkey HEX FILE"};
  auto key = update::DecodeKey(a[1]);
  auto body = readFile(a[2]);
  if (!body) {
    err << "velmora-release: " << body.error().text() << "\n";
    return 1;
  }
  auto m = update::Parse(*body, key);
  if (!m) {
    err << "velmora-release: " << m.error().text() << "\n";
    return 1;
  }
  out << update::ToJson(*m).dump(2) << "\n";
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty()) throw Usage{"no command"};
    std::vector<std::string> rest(args.begin() + 1, args.end());
    const std::string& cmd = args[0];
    if (cmd == "keygen") return keygen(rest, out, err);
    if (cmd == "pubkey") return pubkey(rest, out, err);
    if (cmd == "sign") return sign(rest, out, err);
    if (cmd == "verify") return verify(rest, out, err);
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
      out << kUsage;
      return 0;
    }
    throw Usage{"unknown command " + Quote(cmd)};
  } catch (const Usage& u) {
    err << "velmora-release: " << u.text << "\n" << kUsage;
    return 2;
  }
}

}  // namespace velmora::release
