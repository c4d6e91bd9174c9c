// Rewrites a model-builder file of the current layout in the older one
// (front-object class version 2) for the Python tests, byte by byte from the
// backend the file holds:
//
//   write_older_ovex_file IN OUT

#include <velmora/automl/python/OVEX.h>

#include <fstream>
#include <iostream>

#include "automl/python/OlderBackendFiles.h"
#include "core/python/ScratchModule.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: write_older_ovex_file IN OUT\n";
    return 2;
  }
  try {
    velmora::python::testing::startInterpreter();
    auto front = velmora::automl::ovex::OVEX::load(argv[1]);
    std::string bytes =
        velmora::automl::ovex::testing::olderFile(front->backend()).bytes();
    std::ofstream out(argv[2], std::ios::binary);
    out << bytes;
    return out ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
