/*
 * Sets the version text before the tool runs, and passes on the arguments without the program
 * name.
 */
#include <iostream>

#include "base/flags.h"
#include "buildinfo/buildinfo.h"
#include "release.h"

int main(int argc, char** argv) {
  velmora::flags::SetVersionText(velmora::buildinfo::Current().version);
  return velmora::release::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                               std::cerr);
}
