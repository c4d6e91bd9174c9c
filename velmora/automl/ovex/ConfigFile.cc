/*
 * Reads and writes model configuration files whose text is XORed with a repeating key. Loading and
 * saving both pass through scrambleText, which works in either direction because XOR with the same
 * byte twice restores the original. The key is fetched anew on each call, so a file reads back
 * only while the environment setting is the same as when it was written.
 */
#include <velmora/automl/ovex/ConfigFile.h>

#include <velmora/utils/FileHelpers.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace velmora::automl::ovex {

namespace {

// Obfuscation, not security: it only keeps hand-edited or foreign JSON from
// passing for a configuration. The default of the setting below; changing it
// makes every file written with it unreadable.
constexpr std::array<uint8_t, 100> kDefaultScrambleKey = {
    0xB6, 0xE7, 0x93, 0x87, 0x39, 0x6A, 0xC6, 0x5D, 0x42, 0x9D, 0x38, 0xDE,
    0xA3, 0xDC, 0xF7, 0xBF, 0x0B, 0xF6, 0x42, 0x81, 0xA0, 0x32, 0x91, 0x01,
    0xD5, 0x94, 0x74, 0x1A, 0xF0, 0x21, 0x69, 0x53, 0x4C, 0xA2, 0x3D, 0x79,
    0xE3, 0xD6, 0x17, 0x33, 0x5D, 0xF6, 0x54, 0x07, 0x4B, 0x14, 0x73, 0x69,
    0x81, 0x9B, 0xE4, 0xBC, 0x35, 0x98, 0xAA, 0xC4, 0xDF, 0x4C, 0xA2, 0xC1,
    0x9B, 0xD0, 0x20, 0x5C, 0xD8, 0x8D, 0x83, 0x61, 0xD1, 0xAA, 0x6B, 0x57,
    0x4A, 0x80, 0xB4, 0x9E, 0x59, 0xE0, 0x8E, 0x69, 0xBD, 0xE1, 0xE2, 0x5C,
    0x46, 0x9C, 0xF3, 0x19, 0x12, 0x82, 0x2B, 0xC9, 0xB1, 0x04, 0xDA, 0xEC,
    0x9D, 0x54, 0xE8, 0xF7};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> configScrambleKey() {
  const char* setting = std::getenv(kScrambleKeySetting);
  // A variable set to nothing counts as unset and selects the default key.
  if (setting == nullptr || *setting == '\0') {
    return {kDefaultScrambleKey.begin(), kDefaultScrambleKey.end()};
  }
  std::string hex(setting);
  std::vector<uint8_t> key;
  // The even length is what makes hex[i + 1] below a valid position, and the loop does not start
  // without it.
  bool valid = hex.size() % 2 == 0;
  for (size_t i = 0; valid && i < hex.size(); i += 2) {
    int high = hexDigit(hex[i]);
    int low = hexDigit(hex[i + 1]);
    valid = high >= 0 && low >= 0;
    // The pair "3f" gives 3 * 16 + 15 = 63. A bad digit still pushes a byte here, but the throw
    // below discards the key.
    key.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  if (!valid) {
    throw std::invalid_argument(std::string(kScrambleKeySetting) +
                                " must be a non-empty even-length hex string.");
  }
  return key;
}

std::string scrambleText(const std::string& text) {
  const std::vector<uint8_t> key = configScrambleKey();
  std::string out(text.size(), '\0');
  // The key wraps around: with 100 key bytes, text byte 100 meets key byte 0 again. Length is
  // unchanged, and empty text stays empty.
  for (size_t i = 0; i < text.size(); i++) {
    out[i] = static_cast<char>(static_cast<uint8_t>(text[i]) ^
                               key[i % key.size()]);
  }
  return out;
}

std::string loadJsonFile(const std::string& path) {
  // Binary mode matters because scrambled bytes can happen to equal line-end characters, which
  // text mode may translate on some platforms.
  auto file = openInputFile(path, std::ios::in | std::ios::binary);
  return scrambleText(readWholeStream(file, path));
}

void saveJsonFile(const std::string& text, const std::string& path) {
  writeFileAtomically(path, scrambleText(text));
}

}  // namespace velmora::automl::ovex
