// The center account: sign-in with an e-mailed code, the saved credentials
// (shared with velmora-cli), sign-out and the signed-in hand-off to the
// center's report list.
//
// The credentials file holds one sign-in, so the client is signed in to at
// most one center at a time. It is only ever replaced whole (temporary file
// and rename, mode 0600 in a 0700 folder), so readers see the old or the new
// content. The token is never written anywhere else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "centerclient/client.h"

namespace velmora::centerclient {

inline constexpr char kDesktopClientName[] = "velmora 桌面版";
inline constexpr char kCliClientName[] = "velmora 命令行";

struct Creds {
  std::string Center;  // the center's base form
  std::string Email;   // as the center confirmed it
  std::string Token;   // opaque bearer token
  SysTime SavedAt{};
};

// The account operations against one way of reaching centers.
class Account {
 public:
  explicit Account(Client client = {}) : client_(std::move(client)) {}

  // <configuration folder>/velmora/auth.json.
  static Expected<std::string> Path();
  // The saved sign-in when it belongs to center; none when the file is
  // missing, unreadable, damaged, holds no token or another center.
  static std::optional<Creds> Load(const std::string& center);
  // The saved sign-in whatever its center; none as for Load.
  static std::optional<Creds> Saved();
  static Status Save(const Creds& c);
  // Deletes the file; a missing file is no failure.
  static Status Clear();
  // Adds "Authorization: Bearer <token>" when the saved sign-in belongs to
  // center; answers the credentials used.
  static std::optional<Creds> Authorize(std::vector<std::string>& headers,
                                        const std::string& center);
  // name + " @ " + host name (the name alone without a host name).
  static std::string Label(const std::string& clientName);

  // Asks the center to mail a code: done only when the center answers that
  // it sent one ({"sent": true}); any other answer is a failure naming the
  // center and what it answered.
  Status Start(const Context& ctx, const std::string& center, const std::string& email) const;
  // Trades the code for a token and saves it. A save failure is a failure.
  Expected<Creds> Verify(const Context& ctx, const std::string& center, const std::string& email,
                         const std::string& code, const std::string& label) const;
  // Tells the center (when signed in to it; outcome ignored), then forgets the
  // token locally in every case.
  Status Logout(const Context& ctx, const std::string& center) const;
  // The address of the user's report list, already signed in.
  Expected<std::string> Handoff(const Context& ctx, const std::string& center) const;

  const Client& client() const { return client_; }

 private:
  // POST center + path with body; the reply when its status is 200, else
  // the center's error text (or its status line); a center that cannot be
  // reached is named in Chinese before the transfer's own text.
  Expected<Response> post(const Context& ctx, const std::string& center, const std::string& path,
                          const std::string& body, const std::string& token) const;
  Client client_;
};

}  // namespace velmora::centerclient
