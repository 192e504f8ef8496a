// velmora-release: the maker's tool for self-update.
//
//   keygen OUT        new Ed25519 release key in OUT (0600); prints the public key
//   pubkey KEY        prints the public key of a key file
//   sign --key KEY --stamp YYYYMMDDhhmmss --version TEXT [--notes TEXT]
//        [--published RFC3339] --file app=..,os=..,arch=..,member=..,path=ARCHIVE ...
//        --out DIR    copies the archives into DIR and writes DIR/update.json
//   verify --pubkey HEX FILE   checks a signed update.json and prints its manifest
//
// The private key is only ever named by its file; it never appears on a
// command line, in output or in logs.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace velmora::release {

// Runs one command; returns the exit status (0 done, 1 failed, 2 bad usage).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmora::release
