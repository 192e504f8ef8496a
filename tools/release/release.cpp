/*
 * Makes and reads release keys, signs a set of archives into a folder with an update.json, and
 * checks such a file. Run picks the command from the first argument and passes on the rest; each
 * command parses its own flags, prints results to out and errors to err, and returns the exit
 * code. Signing parses the file entries, checks the release's fields, reads the key, then the
 * archives, and publishes last, so a bad entry or archive is reported before anything is written.
 * The manifest is filled in along that path and signed only once it is complete.
 */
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

#include "base/flags.h"
#include "base/format.h"
#include "base/rfc3339.h"
#include "buildinfo/buildinfo.h"
#include "platform/files.h"
#include "update/sign.h"
#include "update/update.h"

namespace velmora::release {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage (velmora-release COMMAND --help for more):\n"
    "  velmora-release keygen OUT\n"
    "  velmora-release pubkey KEY\n"
    "  velmora-release sign --key KEY --stamp YYYYMMDDhhmmss --version TEXT [--notes TEXT]\n"
    "                       [--published RFC3339]\n"
    "                       --file app=gui,os=linux,arch=amd64,member=velmora-gui,path=ARCHIVE "
    "...\n"
    "                       --out DIR\n"
    "  velmora-release verify --pubkey HEX FILE\n";

// Thrown by parseFileEntry and caught in sign, which turns it into the parser's usage error; other
// failures here travel as Expected values.
struct Usage {
  std::string text;
};

// Binary mode keeps the bytes as they are on disk, which sizes and digests depend on. An empty
// file gives an empty string and no error: copying nothing marks ss as failed, but only the state
// of in is checked.
Expected<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::FromErrno("open " + path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::FromErrno("read " + path, errno);
  return ss.str();
}

// "app=gui,os=linux,arch=amd64,member=velmora-gui,path=ARCHIVE". The path
// runs to the end of the text when it comes last, so it may hold commas.
struct FileEntry {
  // The name comes from the path at parsing time; size and sha256 are filled in by readArchives.
  update::File file;
  std::string path;
};

// Takes one key=value pair per round. In "app=gui,os=linux" the first "=" is at 3 and the comma at
// 7, so the value is the 3 characters from 4 on, and the next round starts at 8.
FileEntry parseFileEntry(const std::string& entry) {
  std::map<std::string, std::string> kv;
  size_t at = 0;
  // The comparison includes the end of the text, so a trailing comma starts one more round, finds
  // no "=" and is reported instead of being ignored.
  while (at <= entry.size()) {
    size_t eq = entry.find('=', at);
    if (eq == std::string::npos) throw Usage{"--file: want key=value pairs: " + entry};
    std::string key = entry.substr(at, eq - at);
    // The path swallows everything after it: "path=a.zip,app=gui" gives the path "a.zip,app=gui",
    // and app is then reported as missing.
    size_t end = key == "path" ? std::string::npos : entry.find(',', eq + 1);
    std::string value = entry.substr(eq + 1, end == std::string::npos ? end : end - eq - 1);
    if (key != "app" && key != "os" && key != "arch" && key != "member" && key != "path") {
      throw Usage{"--file: unknown key " + Quote(key)};
    }
    if (!kv.emplace(key, value).second) throw Usage{"--file: " + key + " given twice"};
    if (end == std::string::npos) break;
    at = end + 1;
  }
  for (const char* k : {"app", "os", "arch", "member", "path"}) {
    // operator[] adds an empty string for an absent key, so a key that was left out and one
    // without a value get the same error.
    if (kv[k].empty()) throw Usage{std::string("--file: ") + k + "= is missing: " + entry};
  }
  FileEntry f;
  f.file.app = kv["app"];
  f.file.os = kv["os"];
  f.file.arch = kv["arch"];
  f.file.member = kv["member"];
  f.path = kv["path"];
  f.file.name = fs::path(f.path).filename().string();
  return f;
}

int keygen(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  std::string file;
  flags::Parser p("velmora-release keygen",
                  "Makes a new Ed25519 release key: writes the private key to OUT (mode 0600, "
                  "never overwritten) and prints the public key for VELMORA_RELEASE_PUBKEY.");
  p.Positional("OUT", &file, "private key file to create").Required();
  // A value here means the run ends with that exit code; without one the command goes on.
  if (auto code = p.Parse(a, out, err)) return *code;
  auto key = update::GenerateKey();
  if (!key) {
    err << "velmora-release: " << key.error().text() << "\n";
    return flags::kExitFailed;
  }
  // The key is stored before its public half is printed, so a failed write prints no public key
  // that has no file behind it.
  if (auto st = update::WriteKeyFile(file, key->privatePem); !st) {
    err << "velmora-release: " << st.error().text() << "\n";
    return flags::kExitFailed;
  }
  // The bare key goes to out, where a script can capture it; the hint for people goes to err.
  out << key->publicHex << "\n";
  err << "private key written to " << file
      << " (mode 0600); build with -DVELMORA_RELEASE_PUBKEY=" << key->publicHex << "\n";
  return flags::kExitOk;
}

int pubkey(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  std::string file;
  flags::Parser p("velmora-release pubkey", "Prints the public key of a release key file.");
  p.Positional("KEY", &file, "private key file").Required();
  if (auto code = p.Parse(a, out, err)) return *code;
  auto key = update::ReadKeyFile(file);
  if (!key) {
    err << "velmora-release: " << key.error().text() << "\n";
    return flags::kExitFailed;
  }
  out << key->publicHex << "\n";
  return flags::kExitOk;
}

// The release's own fields and its files' names; the usage error, or "".
std::string checkRelease(update::Manifest& m, const std::vector<FileEntry>& entries) {
  // The fields of the release come first, then the files. The first problem found ends the check.
  if (!buildinfo::ParseStamp(m.stamp)) {
    return "--stamp must be 14 digits YYYYMMDDhhmmss (UTC): " + Quote(m.stamp);
  }
  if (buildinfo::TrimSpace(m.version).empty()) return "--version is empty";
  if (m.published.empty()) {
    // Changes the manifest: an empty publication time becomes the current one, cut to whole
    // seconds.
    m.published = FormatRfc3339(std::chrono::floor<std::chrono::seconds>(SysNow()));
  } else if (!ParseRfc3339(m.published)) {
    return "--published is not RFC 3339: " + Quote(m.published);
  }
  std::set<std::string> seen, names;
  for (const auto& s : entries) {
    const std::string what = s.file.app + "/" + s.file.os + "/" + s.file.arch;
    // One archive per app, system and architecture: a second entry for gui/linux/amd64 is refused,
    // whatever its file is called.
    if (!seen.insert(what).second) return "two files for " + what;
    // Archives from different folders all land in one output folder, where a second one of the
    // same name would replace the first.
    if (!names.insert(s.file.name).second) return "two files named " + s.file.name;
    if (!update::IsPlainName(s.file.name) || !update::IsPlainName(s.file.member)) {
      return "archive and member names must be plain file names: " + Quote(s.file.name) + ", " +
             Quote(s.file.member);
    }
  }
  return "";
}

// Reads each archive and checks it holds its member; fills in the sizes and
// digests and adds the files to the manifest. The archives' bytes, in order.
Expected<std::vector<std::string>> readArchives(std::vector<FileEntry>& entries,
                                                update::Manifest& m) {
  // Stays in step with entries, index by index; publish pairs the two by position.
  std::vector<std::string> contents;
  for (auto& s : entries) {
    auto bytes = readFile(s.path);
    if (!bytes) return bytes.error();
    s.file.size = static_cast<int64_t>(bytes->size());
    // Tested before the archive is unpacked. Both limits are allowed sizes, and an empty file is
    // refused here.
    if (s.file.size < 1 || s.file.size > update::kMaxSize) {
      return Error::New(Format("%s: %lld bytes; an archive must hold 1 to %lld bytes",
                               s.path.c_str(), static_cast<long long>(s.file.size),
                               static_cast<long long>(update::kMaxSize)));
    }
    // A release every client would refuse is not made at all.
    if (auto exe = update::Extract(*bytes, s.file.name, s.file.member); !exe) {
      return Error::New(s.path + ": " + exe.error().text());
    }
    // A Windows client puts every file of the archive in place: each must
    // read whole (a damaged one would fail every update at the client).
    if (s.file.os == "windows") {
      if (auto all = update::ExtractAll(*bytes, s.file.name); !all) {
        return Error::New(s.path + ": " + all.error().text());
      }
    }
    // Taken over the very bytes that publish writes out later, so a change of the source file in
    // between cannot make the digest and the published archive differ.
    s.file.sha256 = update::Sha256Hex(*bytes);
    // The manifest gets a copy, so size and digest have to be set before this line.
    m.files.push_back(s.file);
    // Moves the bytes away, so it comes after their last use. The contents of all archives are in
    // memory together until publish is done.
    contents.push_back(std::move(*bytes));
  }
  return contents;
}

// Writes the archives into outDir, then the signed manifest (checked against
// the public key first); the manifest's path.
Expected<std::string> publish(const std::string& outDir, const std::vector<FileEntry>& entries,
                              const std::vector<std::string>& contents, const update::Manifest& m,
                              const update::KeyPair& key) {
  std::error_code ec;
  // A folder that already exists is no error, so a release can go into the folder of an earlier
  // one.
  fs::create_directories(outDir, ec);
  if (ec) return Error::New("create " + outDir + ": " + ec.message());
  // Archives first, the manifest last: the center never offers a release
  // whose archive is not there yet.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string dest = (fs::path(outDir) / entries[i].file.name).string();
    if (auto st = platform::ReplaceFile(dest, contents[i], 0644); !st) return st.error();
  }
  auto env = update::SignManifest(m, key);
  if (!env) return env.error();
  // Reads the signed text back with the public key, as the verify command does. On a failure the
  // archives are already in the folder, but an existing update.json has not been touched.
  if (auto check = update::Parse(*env, update::DecodeKey(key.publicHex)); !check) {
    return Error::New("the signed manifest does not verify: " + check.error().text());
  }
  const std::string manifestPath = (fs::path(outDir) / "update.json").string();
  if (auto st = platform::ReplaceFile(manifestPath, *env, 0644); !st) return st.error();
  return manifestPath;
}

int sign(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  std::string keyFile, outDir;
  std::vector<std::string> fileEntries;
  update::Manifest m;
  flags::Parser p("velmora-release sign",
                  "Copies the archives into DIR and writes DIR/update.json, the manifest signed "
                  "with the release key. Serve DIR as the center's /dl/ folder.");
  p.Text("key", &keyFile, "KEY", "private key file (from keygen)").Required();
  p.Text("stamp", &m.stamp, "YYYYMMDDhhmmss", "build stamp of the release (UTC)").Required();
  p.Text("version", &m.version, "TEXT", "version text shown to users").Required();
  p.Text("notes", &m.notes, "TEXT", "release notes");
  p.Text("published", &m.published, "RFC3339", "publication time").Default("now");
  p.Texts("file", &fileEntries, "ENTRY",
          "app=gui,os=linux,arch=amd64,member=velmora-gui,path=ARCHIVE")
      .Required();
  p.Text("out", &outDir, "DIR", "folder to publish into").Required();
  p.Epilog(
      "The path comes last in a --file entry and may hold commas. The archive must hold\n"
      "the member; .tar.gz and .zip archives are accepted.");
  if (auto code = p.Parse(a, out, err)) return *code;

  std::vector<FileEntry> entries;
  // The exceptions end here: a malformed entry becomes a usage error like a wrong flag.
  try {
    for (const auto& s : fileEntries) entries.push_back(parseFileEntry(s));
  } catch (const Usage& u) {
    return p.Fail(u.text);
  }
  // Runs before the key file is opened, so mistakes on the command line are reported without
  // reading the key. It may also set m.published, which has to happen before signing.
  if (std::string problem = checkRelease(m, entries); !problem.empty()) return p.Fail(problem);

  // For failures while working, as opposed to wrong usage, which goes through p.Fail.
  auto failed = [&](const Error& e) {
    err << "velmora-release: " << e.text() << "\n";
    return flags::kExitFailed;
  };
  auto key = update::ReadKeyFile(keyFile);
  if (!key) return failed(key.error());
  // Adds the files to m as well as returning their contents, so it has to succeed before publish
  // signs m.
  auto contents = readArchives(entries, m);
  if (!contents) return failed(contents.error());
  auto manifestPath = publish(outDir, entries, *contents, m, *key);
  if (!manifestPath) return failed(manifestPath.error());
  out << "signed " << m.version << " (stamp " << m.stamp << ", published " << m.published
      << ") with key " << key->publicHex << "\n";
  for (const auto& f : m.files) {
    out << "  " << f.app << "/" << f.os << "/" << f.arch << "  " << f.name << "  " << f.size
        << " bytes  sha256 " << f.sha256 << "\n";
  }
  out << "wrote " << *manifestPath << "\n";
  return flags::kExitOk;
}

int verify(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  std::string pub, file;
  flags::Parser p("velmora-release verify",
                  "Checks the signature of an update.json and prints its manifest.");
  p.Text("pubkey", &pub, "HEX", "release public key, 64 hex digits").Required();
  p.Positional("FILE", &file, "update.json").Required();
  if (auto code = p.Parse(a, out, err)) return *code;
  auto body = readFile(file);
  if (!body) {
    err << "velmora-release: " << body.error().text() << "\n";
    return flags::kExitFailed;
  }
  // The manifest is printed only if the file parses under the key given on the command line;
  // otherwise out stays empty and the exit code tells of the failure.
  auto m = update::Parse(*body, update::DecodeKey(pub));
  if (!m) {
    err << "velmora-release: " << m.error().text() << "\n";
    return flags::kExitFailed;
  }
  out << update::ToJson(*m).dump(2) << "\n";
  return flags::kExitOk;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string cmd = args.empty() ? "" : args[0];
  // Without arguments there is nothing to skip, and begin() + 1 would point past the end.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (cmd == "keygen") return keygen(rest, out, err);
  if (cmd == "pubkey") return pubkey(rest, out, err);
  if (cmd == "sign") return sign(rest, out, err);
  if (cmd == "verify") return verify(rest, out, err);
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    out << kUsage;
    return flags::kExitOk;
  }
  if (cmd == "--version") {
    out << "velmora-release " << flags::VersionText() << "\n";
    return flags::kExitOk;
  }
  // An empty command matches none of the names above and ends up here too. The usage text goes to
  // err with the usage exit code, while help that was asked for goes to out and counts as success.
  err << "velmora-release: " << (cmd.empty() ? "no command" : "unknown command " + Quote(cmd))
      << "\n"
      << kUsage;
  return flags::kExitUsage;
}

}  // namespace velmora::release
