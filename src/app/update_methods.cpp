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

Expected<json> checkUpdateMethod(App& a, const json& args) {
  if (!args.is_array() || args.size() != 1 || !args[0].is_string()) {
    return Error::New("CheckUpdate: wants 1 argument, a text");
  }
  std::string center = args[0].get<std::string>();
  if (buildinfo::TrimSpace(center).empty()) center = a.center();

  update::Target t = update::Target::Defaults();
  t.caFile = a.options().caFile;
  auto offer = update::Check(a.ctx(), buildinfo::TrimSpace(center), "gui", t);
  if (!offer) return updateView(false, "", "", "", offer.error().text());

  // The last check to finish decides what ApplyUpdate installs.
  if (!*offer) {
    a.setPending(std::nullopt);
    return updateView(false, "", "", "", "");
  }
  const update::Available& o = **offer;
  a.setPending(o);
  return updateView(true, o.version, o.published, o.notes, "");
}

Expected<json> applyUpdateMethod(App& a, const json& args) {
  if (!args.is_array() || !args.empty()) return Error::New("ApplyUpdate: wants 0 arguments");
  const std::optional<update::Available> offer = a.pending();
  if (!offer) return json("没有待安装的更新");

  update::Install in;
  in.caFile = a.options().caFile;
  auto path = update::Apply(
      a.ctx(), *offer,
      [&a](int64_t done, int64_t total) {
        a.emit("update", json::array({done, total}));
      },
      in);
  if (!path) return json(path.error().text());

  if (auto st = update::Restart(*path); !st) {
    return json("已更新，但没能自动重启，请手动打开：" + st.error().text());
  }
  a.quit();
  return json("");
}

}  // namespace velmora::app
