// Clean-up: a thread that sweeps expired rows, stale nodes and old
// anonymous reports, and on a shared store rereads the registry as other
// processes changed it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "center/center.h"
#include "center/nodes.h"
#include "center/store/store.h"

namespace velmora::center {

class Keeper {
 public:
  Keeper(const Config& cfg, Store& store, Nodes& nodes, bool shared)
      : cfg_(cfg), store_(store), nodes_(nodes), shared_(shared) {}
  ~Keeper() { Stop(); }
  void Start();
  // Returns once the thread has ended.
  void Stop();

 private:
  void keep();
  void sweep();

  const Config& cfg_;
  Store& store_;
  Nodes& nodes_;
  const bool shared_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace velmora::center
