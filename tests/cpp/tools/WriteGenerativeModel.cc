// Writes a small untrained generative model file for the Python tests and
// the benchmarks: nothing in the library creates one.
//
//   write_generative_model PATH KIND VOCAB [--intervals N] [--prompt]
//       [--embedding E] [--hidden H] [--exempt IDS] [--gated IDS]
//       [--threshold X] [--seed S]
//
// KIND is contextual or dyadic; IDS are comma-separated token ids.

#include "generative/ToolModels.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// Accepts only a whole decimal number that fits in 32 bits. Zero passes, since it is usable as a
// token id or a seed; main refuses it for the sizes.
uint32_t parseCount(const std::string& text, const std::string& what) {
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so a value left by an earlier call would
  // reject good input.
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // The minus sign needs its own test because strtoull accepts one and wraps:
  // "-18446744073709551615" would come back as 1.
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-' ||
      value > 0xFFFFFFFFull) {
    throw std::invalid_argument("Invalid " + what + " '" + text + "'.");
  }
  return static_cast<uint32_t>(value);
}

// Repeated ids collapse, so "3,7,3" gives {3, 7}. Empty text gives an empty set and one trailing
// comma is tolerated, but "3,,7" throws because parseCount refuses the empty piece.
std::unordered_set<uint32_t> parseIds(const std::string& text) {
  std::unordered_set<uint32_t> ids;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      // The last id has no comma after it; ending it at the text's end also moves start past the
      // end and stops the loop.
      comma = text.size();
    }
    ids.insert(parseCount(text.substr(start, comma - start), "token id"));
    start = comma + 1;
  }
  return ids;
}

float parseFloat(const std::string& text) {
  char* end = nullptr;
  float value = std::strtof(text.c_str(), &end);
  if (text.empty() || *end != '\0') {
    throw std::invalid_argument("Invalid threshold '" + text + "'.");
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 4) {
      throw std::invalid_argument(
          "usage: write_generative_model PATH KIND VOCAB [--intervals N] "
          "[--prompt] [--embedding E] [--hidden H] [--exempt IDS] "
          "[--gated IDS] [--threshold X] [--seed S]");
    }
    velmora::testing::ToolModelOptions options;
    std::string path = argv[1];
    options.kind = argv[2];
    if (options.kind != "contextual" && options.kind != "dyadic") {
      throw std::invalid_argument("Unknown model kind '" + options.kind + "'.");
    }
    options.vocab = parseCount(argv[3], "vocabulary size");
    for (int i = 4; i < argc; i++) {
      std::string flag = argv[i];
      // Handled before the check for a following value, so that it may be the last argument.
      if (flag == "--prompt") {
        options.prompt = true;
        continue;
      }
      if (i + 1 >= argc) {
        throw std::invalid_argument("Missing value for '" + flag + "'.");
      }
      // Advancing i here makes the loop's own step land on the next flag. A repeated flag
      // overwrites the earlier value.
      std::string value = argv[++i];
      if (flag == "--intervals") {
        options.intervals = parseCount(value, "interval count");
      } else if (flag == "--embedding") {
        options.embedding = parseCount(value, "embedding dimension");
      } else if (flag == "--hidden") {
        options.hidden = parseCount(value, "hidden dimension");
      } else if (flag == "--exempt") {
        options.exempt = parseIds(value);
      } else if (flag == "--gated") {
        options.gated = parseIds(value);
      } else if (flag == "--threshold") {
        options.threshold = parseFloat(value);
      } else if (flag == "--seed") {
        options.seed = parseCount(value, "seed");
      } else {
        throw std::invalid_argument("Unknown option '" + flag + "'.");
      }
    }
    // Tested after the loop, so it covers the final values whatever the order of the flags.
    if (options.vocab == 0 || options.embedding == 0 || options.hidden == 0 ||
        options.intervals == 0) {
      throw std::invalid_argument(
          "Vocabulary, interval count and dimensions must be positive.");
    }
    // The path is first used here, so a refused argument leaves an existing file as it was.
    velmora::testing::toolModel(options)->save(path);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
