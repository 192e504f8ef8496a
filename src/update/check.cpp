// The update check against the center and the download of an offer.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hex.h"
#include "base/rfc3339.h"
#include "buildinfo/buildinfo.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/installation.h"
#include "update/detail.h"
#include "update/fetch.h"
#include "update/update.h"

namespace velmora::update {

namespace {

std::string trimCenter(std::string_view center) {
  while (!center.empty() && center.back() == '/') center.remove_suffix(1);
  return std::string(center);
}

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string detail::ShowPublished(const std::string& text) {
  auto t = ParseRfc3339(text);
  if (!t) return text;
  return buildinfo::DisplayTime(std::chrono::floor<std::chrono::seconds>(*t));
}

std::string_view ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Target Target::Defaults() {
  Target t;
  t.stamp = buildinfo::BuildStamp();
  t.key = ReleaseKey();
  t.os = platform::OSName();
  t.arch = std::string(ArchName());
  return t;
}

Expected<std::optional<Available>> Check(const Context& ctx, std::string_view centerArg,
                                         std::string_view app, const Target& t) {
  // Tested before any request: a build without a release stamp never contacts the center.
  if (!buildinfo::IsReleaseStamp(t.stamp)) return Error::New("开发版不自动更新");

  const std::string center = trimCenter(centerArg);
  std::string body;
  bool cut = false;
  auto r = detail::Fetch(ctx, center + "/dl/update.json", kCheckTimeout, t.caFile,
                         [&](const char* data, size_t n) {
                           // The body never grows past the limit, so this subtraction cannot wrap.
                           // With a limit of 100 and 90 bytes held, a piece of 20 adds 10 and
                           // stops the transfer. Such a stop is not an error, so the shortened
                           // body still goes on to Parse.
                           size_t room = static_cast<size_t>(kMaxManifestBytes) - body.size();
                           body.append(data, std::min(n, room));
                           cut = n >= room;
                           return !cut;
                         });
  // A redirect we would not follow (down to plain HTTP, or past the fifth)
  // ends with its own status; the reason is in the error.
  if (r.status == 0 || (r.status / 100 == 3 && r.err)) {
    return Error::Wrap("update: 连不上中心", r.err ? *r.err : Error::New("no response"));
  }
  // A 404 means nothing is on offer, which is an empty result and not an error.
  if (r.status == 404) return std::optional<Available>{};
  if (r.status != 200) return Error::New(Format("update: 中心返回 HTTP %ld", r.status));
  if (r.err) return *r.err;

  auto m = Parse(body, t.key);
  if (!m) return m.error();

  auto file = m->For(app, t.os, t.arch);
  // An equal stamp is nothing new and an older one is never offered, so a check cannot lead to a
  // downgrade.
  if (!file || m->stamp <= t.stamp) return std::optional<Available>{};
  if (!IsPlainName(file->name) || !IsPlainName(file->member)) {
    return Error::New("update: 更新清单里的文件名 " + Quote(file->name) + " 不合法");
  }

  Available a;
  a.version = m->version;
  a.published = detail::ShowPublished(m->published);
  a.notes = m->notes;
  a.file = *file;
  a.url = center + "/dl/" + file->name;
  a.stamp = m->stamp;
  return std::optional<Available>{std::move(a)};
}

// Keeps the offer's own version, less a leading "v", only when it is two groups of one to five
// digits followed by the offer's stamp. With stamp "77", "v1.12.77" gives "1.12.77"; "v1.12.78" or
// "v1.77" falls back to this build's major and minor numbers plus the stamp.
std::string EntryVersion(const Available& offer) {
  std::string_view v = offer.version;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // <digits>.<digits>.<stamp>
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 5 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const size_t a = v.find('.');
  // Without a first dot b becomes npos too, so the single test on b covers either dot missing.
  const size_t b = a == std::string_view::npos ? a : v.find('.', a + 1);
  if (b != std::string_view::npos && digits(v.substr(0, a)) && digits(v.substr(a + 1, b - a - 1)) &&
      v.substr(b + 1) == offer.stamp) {
    return std::string(v);
  }
  return Format("%d.%d.", buildinfo::kMajor, buildinfo::kMinor) + offer.stamp;
}

void ProgressCounter::Read(int64_t n, bool last) {
  // Counted even without a callback, because Apply takes its download cap and size check from this
  // count.
  count_ += n;
  if (!fn_) return;
  TimePoint now = now_();
  // The first and the last report always go out; those between are spaced by more than
  // kProgressEvery.
  if (last || !lastReport_ || now - *lastReport_ > kProgressEvery) {
    lastReport_ = now;
    fn_(count_, total_);
  }
}

// Downloads the archive into memory while hashing it, and touches the installation only after size
// and SHA-256 both match the manifest. Then it replaces either every file of the release or just
// the program, and returns the program's path.
Expected<std::string> Apply(const Context& ctx, const Available& offer, const ProgressFn& progress,
                            const Install& in) {
  const File& f = offer.file;
  // Also bounds the memory used, since the download below holds at most one byte more than this
  // size.
  if (f.size < 1 || f.size > kMaxSize) {
    return Error::New(Format("update: 安装包大小 %lld 不合理", static_cast<long long>(f.size)));
  }
  const std::string program = in.programPath.empty() ? ProgramPath() : in.programPath;

  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("update: SHA-256 unavailable");
  }
  std::string data;
  const int64_t cap = f.size + 1;  // one byte more tells a long download
  ProgressCounter counter(f.size, progress);
  auto r = detail::Fetch(ctx, offer.url, kDownloadTimeout, in.caFile, [&](const char* p, size_t n) {
    // For a size of 1000 the cap is 1001: with 990 bytes counted, a piece of 50 gives 11, the
    // count reaches 1001 and the transfer stops. The size check below then refuses it.
    size_t take =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), cap - counter.count()));
    data.append(p, take);
    EVP_DigestUpdate(md.get(), p, take);
    // Worked out before Read, which itself adds take to the count.
    bool full = counter.count() + static_cast<int64_t>(take) >= cap;
    counter.Read(static_cast<int64_t>(take), full);
    return !full;
  });
  if (r.status == 0 || (r.status / 100 == 3 && r.err)) {
    return Error::Wrap("update: 下载失败", r.err ? *r.err : Error::New("no response"));
  }
  if (r.status != 200) return Error::New(Format("update: 下载返回 HTTP %ld", r.status));
  // When the sink stopped at the cap, it has already sent the last report.
  if (!r.stopped) counter.Read(0, true);  // the stream ended or failed
  if (r.err) return Error::Wrap("update: 下载中断", *r.err);

  if (counter.count() != f.size) {
    return Error::New(Format("update: 下载大小 %lld，清单写的是 %lld",
                             static_cast<long long>(counter.count()),
                             static_cast<long long>(f.size)));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // An exact text comparison, so the manifest's digest must be spelled the way LowerHex writes it.
  // Nothing is unpacked before this passes.
  if (LowerHex(digest, len) != f.sha256) {
    return Error::New("update: 安装包的 SHA-256 与签名清单不符，拒绝安装");
  }

  if (UpdatesWholeInstallation()) {
    // Every file of the release replaces its file of the installation, so
    // the programs and libraries of one installation never drift apart.
    auto parts = ExtractAll(data, f.name);
    if (!parts) return parts.error();
    // The parts hold their own copies, so the archive's memory can go before the files are
    // written.
    data.clear();
    data.shrink_to_fit();
    // Without this member no part would map to the program's path, and the old program would stay
    // among new files.
    bool hasMember = false;
    for (const auto& p : *parts) hasMember = hasMember || p.name == f.member;
    if (!hasMember) return Error::New("update: 安装包里没有 " + f.member);
    if (auto st = InstallParts(program, f.member, *parts); !st) return st.error();
    // The files are in place: the entry under Apps names the new version
    // (its failure does not undo an update that worked).
    std::vector<std::string> names;
    for (const auto& p : *parts) names.push_back(p.name);
    (void)platform::RecordUpdatedInstallation(detail::DirOf(program), EntryVersion(offer), names);
    return program;
  }

  auto exe = Extract(data, f.name, f.member);
  if (!exe) return exe.error();
  data.clear();
  data.shrink_to_fit();

  // Written in full beside the program first, so a failed write leaves the installed program as it
  // was.
  const std::string fresh = program + ".new";
  if (auto st = detail::WriteProgram(fresh, *exe); !st) {
    return Error::Wrap("update: 写不进 " + detail::DirOf(program), st.error());
  }
  if (auto st = Swap(program, fresh); !st) return st.error();
  return program;
}

// Works in two passes over targets and parts, which share their indexes: write every ".new" file,
// then swap them in one by one. A failure in either pass cleans up what came before it.
Status InstallParts(const std::string& program, std::string_view member,
                    const std::vector<Part>& parts) {
  const std::string dir = detail::DirOf(program);
  std::vector<std::string> targets;
  // The member goes to the program's actual path even if that file was renamed: member "tool" can
  // replace "/opt/x/tool2", while the other parts keep their names in "/opt/x".
  for (const auto& p : parts) targets.push_back(p.name == member ? program : InFolder(dir, p.name));
  auto dropNew = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) (void)platform::RemoveFile(targets[k] + ".new");
  };
  // All written before the first swap: a full disk or a folder we may not
  // write stops the update while the installation is untouched.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (auto st = detail::WriteProgram(targets[i] + ".new", parts[i].bytes); !st) {
      // Only the earlier files are removed here; WriteProgram removes its own partial file.
      dropNew(0, i);
      return Error::Wrap("update: 写不进 " + dir, st.error());
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    Status st = Swap(targets[i], targets[i] + ".new", /*mayAdd=*/true);
    if (st) continue;
    // If part 2 of 5 (counted from 0) fails, the unused ".new" files of 3 and 4 are removed, then
    // 1 and 0 are restored, newest swap first.
    dropNew(i + 1, parts.size());
    std::string undone;
    // The test comes before the decrement, so the unsigned index stops at 0 and a failure at the
    // first part restores nothing.
    for (size_t j = i; j-- > 0;) {
      if (Status r = Restore(targets[j]); !r) undone += "；" + r.error().text();
    }
    if (undone.empty()) return st;
    // Failed restores are added to the text, while the swap's error stays the cause that callers
    // can match.
    return Error::WithCause(st.error().text() + undone, st.error());
  }
  return Status::Ok();
}

}  // namespace velmora::update
