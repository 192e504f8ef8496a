#include <iostream>

#include "release.h"

int main(int argc, char** argv) {
  return velmora::release::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                               std::cerr);
}
