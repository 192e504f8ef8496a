// Drives `velmora-gui --stdio` as a script would: one process, calls written
// as JSON lines, answers and events read back as they come.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class GuiDriver {
 public:
  // Starts the program with extra arguments and environment entries ("K=V").
  GuiDriver(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~GuiDriver();  // closes input, waits (kills after 30 s)

  bool ok() const { return pid_ > 0; }
  // Sends a call and waits for its answer line ({"id", "result"|"error"}).
  // A null JSON when no answer came within timeoutSec.
  nlohmann::json Call(const std::string& method, const nlohmann::json& args,
                      double timeoutSec = 120);
  // Sends a call without waiting; returns its id.
  int Send(const std::string& method, const nlohmann::json& args);
  // Writes one raw line.
  void SendRaw(const std::string& line);
  // Waits for the answer to id.
  nlohmann::json Await(int id, double timeoutSec = 120);
  // Waits for an answer line with a null id (to a bad line).
  nlohmann::json AwaitNullId(double timeoutSec = 10);

  // Events seen so far, in order.
  std::vector<nlohmann::json> Events() const;
  // The texts of the "phase" events, in order.
  std::vector<std::string> Phases() const;
  // Every output line that was not valid JSON (should stay empty).
  std::vector<std::string> BadLines() const;

  // Closes the input and waits for the exit status (-1 on timeout).
  int Finish(double timeoutSec = 60);

 private:
  void readLoop();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int nextId_ = 1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, nlohmann::json> answers_;    // guarded by mu_
  std::vector<nlohmann::json> nullAnswers_;  // guarded by mu_
  std::vector<nlohmann::json> events_;       // guarded by mu_
  std::vector<std::string> bad_;             // guarded by mu_
  bool eof_ = false;                         // guarded by mu_
  int status_ = -1;
};

}  // namespace velmora::testing
