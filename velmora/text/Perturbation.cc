/*
 * Makes random byte edits to a string. Each edit passes rebuild a small callback; rebuild draws
 * its whole set of positions first, then walks the text once and lets the callback write zero, one
 * or two bytes at each chosen position. perturb chains the edits, so each one draws positions in
 * the output of the one before. The generator advances throughout, so the order of draws decides
 * the result for a given seed.
 */
#include <velmora/text/Perturbation.h>

#include <algorithm>
#include <string_view>

namespace velmora::text {

namespace {

// Neighbours of each lower-case letter, 'a' first.
constexpr std::string_view kKeyboardNeighbours[26] = {
    "qwsz",   "vghn", "xdfv",   "erfcxs", "wsdr",   "rtgvcd", "tyhbvf",
    "yujnbg", "ujko", "uikmnh", "iolmj",  "opk",    "njk",    "bhjm",
    "iklp",   "ol",   "wa",     "edft",   "wedxza", "rfgy",   "yhji",
    "cfgb",   "qase", "zsdc",   "tghu",   "asx",
};

template <typename Emit>
std::string rebuild(const std::string& text, uint64_t count, Mt19937& generator,
                    Emit emit) {
  auto chosen = randomDistinctPositions(count, text.size(), generator);
  std::string result;
  // Enough for the longest case, duplicateChars, which adds one byte per chosen position.
  result.reserve(text.size() + chosen.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (chosen.count(i)) {
      emit(result, text[i]);
    } else {
      result.push_back(text[i]);
    }
  }
  return result;
}

}  // namespace

std::set<size_t> randomDistinctPositions(uint64_t count, size_t length,
                                         Mt19937& generator) {
  std::set<size_t> positions;
  // The clamp lets the loop end, since only length distinct values exist. For an empty text n is
  // 0, so length - 1 is never computed.
  uint64_t n = std::min<uint64_t>(count, length);
  while (positions.size() < n) {
    positions.insert(
        uniformInt(generator, 0, static_cast<uint32_t>(length - 1)));
  }
  return positions;
}

std::string replaceWithSpaces(const std::string& text, uint64_t count,
                              Mt19937& generator) {
  return rebuild(text, count, generator,
                 [](std::string& out, char) { out.push_back(' '); });
}

std::string deleteChars(const std::string& text, uint64_t count,
                        Mt19937& generator) {
  return rebuild(text, count, generator, [](std::string&, char) {});
}

std::string duplicateChars(const std::string& text, uint64_t count,
                           Mt19937& generator) {
  return rebuild(text, count, generator, [](std::string& out, char c) {
    out.push_back(c);
    out.push_back(c);
  });
}

std::string replaceWithAdjacentKeys(const std::string& text, uint64_t count,
                                    Mt19937& generator) {
  return rebuild(
      text, count, generator, [&generator](std::string& out, char c) {
        bool upper = c >= 'A' && c <= 'Z';
        char lower = upper ? static_cast<char>(c - 'A' + 'a') : c;
        // A chosen byte that is not an ASCII letter stays as it is and costs no extra draw, but it
        // still uses up one of count.
        if (lower < 'a' || lower > 'z') {
          out.push_back(c);
          return;
        }
        // For 'S' the lower-case 's' selects "wedxza"; index 2 picks 'd', which is written as 'D'.
        std::string_view neighbours = kKeyboardNeighbours[lower - 'a'];
        char picked = neighbours[uniformInt(
            generator, 0, static_cast<uint32_t>(neighbours.size() - 1))];
        out.push_back(upper ? static_cast<char>(picked - 'a' + 'A') : picked);
      });
}

std::string perturb(const std::string& text, uint64_t space_count,
                    uint64_t delete_count, uint64_t duplicate_count,
                    uint64_t neighbour_count, Mt19937& generator) {
  std::string result = text;
  // A zero count skips its step and draws nothing. If the deletions empty the text, the later
  // steps return it empty.
  if (space_count > 0) {
    result = replaceWithSpaces(result, space_count, generator);
  }
  if (delete_count > 0) {
    result = deleteChars(result, delete_count, generator);
  }
  if (duplicate_count > 0) {
    result = duplicateChars(result, duplicate_count, generator);
  }
  if (neighbour_count > 0) {
    result = replaceWithAdjacentKeys(result, neighbour_count, generator);
  }
  return result;
}

}  // namespace velmora::text
