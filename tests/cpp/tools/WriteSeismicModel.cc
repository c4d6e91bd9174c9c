// Writes small seismic model files for the Python tests, which cannot build
// models of their own size: an embedding model (subcubes 16^3, patches 4^3
// max-pooled by 2, embedding 8, the built graph's op names over a patch
// layer of 256 at 0.1 and a decoder of 64 at 0.25) and a classifier of 10
// classes over another such model. With "dense", every layer is dense, which
// leaves out the sampled layers' hash tables: files of a few kilobytes.
//   write_seismic_model <embedding file> <classifier file> [seed] [dense]

#include <velmora/seismic/SeismicClassifier.h>
#include <velmora/seismic/SeismicEmbedding.h>
#include <velmora/utils/Random.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

using namespace velmora;
using namespace velmora::tovel::seismic;

namespace {

std::shared_ptr<SeismicEmbedding> smallEmbedding(bool dense) {
  // 64 patches of 2 x 2 x 2 pooled values.
  auto model = SeismicEmbedding::buildModel(64, 8, 8, 64, dense ? 1.0f : 0.25f,
                                            256, dense ? 1.0f : 0.1f);
  return std::make_shared<SeismicEmbedding>(Shape{16, 16, 16}, Shape{4, 4, 4},
                                            Shape{2, 2, 2}, model);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: write_seismic_model <embedding file> <classifier "
                 "file> [seed] [dense]\n");
    return 2;
  }
  try {
    setSeed(argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 1);
    bool dense = argc > 4 && std::string(argv[4]) == "dense";
    smallEmbedding(dense)->save(argv[1]);
    SeismicClassifier(smallEmbedding(dense), 10, false).save(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
