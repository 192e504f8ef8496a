// The page's update methods: CheckUpdate finds a newer signed release on the
// center and keeps it as the pending offer; ApplyUpdate installs that offer,
// restarts the program and ends this process.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "buildinfo/buildinfo.h"
#include "update/update.h"

namespace velmora::app {

using nlohmann::json;

namespace {

// The answer to the page; every key is always written.
json updateView(bool available, const std::string& version, const std::string& published,
                const std::string& notes, const std::string& error) {
  return json{{"available", available}, {"current", buildinfo::Current().version},
              {"version", version},     {"published", published},
              {"notes", notes},         {"error", error}};
}

}  // namespace

json App::CheckUpdate(const std::string& centerText) {
  std::string center = centerText;
  if (buildinfo::TrimSpace(center).empty()) center = this->center();

  update::Target t = update::Target::Defaults();
  t.caFile = opts_.caFile;
  auto offer = update::Check(ctx(), buildinfo::TrimSpace(center), "gui", t);
  if (!offer) return updateView(false, "", "", "", offer.error().text());

  // The last check to finish decides what ApplyUpdate installs.
  std::lock_guard<std::mutex> l(mu_);
  if (!*offer) {
    pending_.reset();
    return updateView(false, "", "", "", "");
  }
  const update::Available& o = **offer;
  pending_ = o;
  return updateView(true, o.version, o.published, o.notes, "");
}

std::string App::ApplyUpdate() {
  std::optional<update::Available> offer;
  {
    std::lock_guard<std::mutex> l(mu_);
    offer = pending_;
  }
  if (!offer) return "没有待安装的更新";

  update::Install in;
  in.caFile = opts_.caFile;
  auto path = update::Apply(
      ctx(), *offer,
      [this](int64_t done, int64_t total) {
        emit("update", json::array({done, total}));
      },
      in);
  if (!path) return path.error().text();

  if (auto st = update::Restart(*path); !st) {
    return "已更新，但没能自动重启，请手动打开：" + st.error().text();
  }
  quit();
  return "";
}

}  // namespace velmora::app
