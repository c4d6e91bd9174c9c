// Writes an older (class version 5) model file byte by byte for the Python
// tests: the dense fixture of the C++ tests (input 4 -> fc_3 ReLU 5 -> fc_9
// softmax 3, categorical cross entropy, version string "0.7.3+abc").
//
//   write_legacy_model PATH

#include "core/legacy/LegacyFixtures.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_legacy_model PATH\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << velmora::legacy::DenseFixture().bytes();
  return out ? 0 : 1;
}
