// A throwaway certificate authority and node certificate, made at test time
// in a temporary folder (EC P-256, valid for a day).
#pragma once

#include <string>
#include <vector>

namespace velmora::testing {

struct TestPki {
  std::string dir;
  std::string caFile;    // PEM of the CA certificate
  std::string certFile;  // PEM of the node certificate (with the names below)
  std::string keyFile;   // PEM of the node key
};

// Issues a node certificate for the DNS names and IP addresses given.
TestPki MakeTestPki(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);

}  // namespace velmora::testing
