// Routing: which handler answers a request, the checks every POST passes
// (same origin, JSON body), and whether it is answered on the event thread.
#pragma once

#include <optional>

#include "center/accounts.h"
#include "center/center.h"
#include "center/http/http.h"
#include "center/nodes.h"
#include "center/reports.h"

namespace velmora::center {

class Router {
 public:
  // The subjects the routes lead to.
  struct Parts {
    const Config& cfg;
    Nodes& nodes;
    Accounts& accounts;
    Reports& reports;
  };
  explicit Router(Parts parts) : parts_(parts) {}

  // The answer to req. On the event thread, nothing for a request that must
  // go to the handler pool; elsewhere always an answer.
  std::optional<Response> Dispatch(const Request& req, bool onEventThread);
  // The server's two handlers over Dispatch; JSON answers of some size go
  // out compressed to clients that ask.
  Handlers ServerHandlers();

 private:
  Parts parts_;
};

}  // namespace velmora::center
