// Writes the byte form of a transformation that Python cannot build, for the
// Python tests of the byte form and of shared state:
//   write_transformation <path>
// writes a string-id lookup from column "s" to token column "ids" whose ids
// come from the state's vocabulary "vocab".
#include <velmora/data/transformations/StringIDLookup.h>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path>\n", argv[0]);
    return 2;
  }
  velmora::data::StringIDLookup lookup("s", "ids", "vocab", std::nullopt,
                                       std::nullopt);
  std::ofstream(argv[1], std::ios::binary) << lookup.serialize();
  return 0;
}
