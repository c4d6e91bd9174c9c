/*
 * Cuts long file text down for a message, and strips the bracketed id from the front of a
 * library's error text.
 */
#include <velmora/utils/QuotedText.h>

namespace velmora {

namespace {

// Enough of a text to find it by, without copying a huge one whole.
constexpr size_t kQuotedCharacters = 100;

}  // namespace

std::string quotedText(std::string_view text, std::string_view open,
                       std::string_view close) {
  size_t cut = 0;
  for (size_t characters = 0; cut < text.size(); cut++) {
    bool starts_character =
        (static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80;
    // Only a character's first byte counts, so the loop stops at the 101st such byte and the 100th
    // character keeps its continuation bytes.
    if (starts_character && characters++ == kQuotedCharacters) {
      break;
    }
  }
  std::string quoted;
  quoted.reserve(open.size() + cut + close.size() + 32);
  quoted.append(open);
  quoted.append(text.substr(0, cut));
  quoted.append(close);
  if (cut < text.size()) {
    quoted += "... (" + std::to_string(text.size()) + " bytes)";
  }
  return quoted;
}

std::string_view withoutErrorId(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    size_t end = what.find("] ");
    // Without a closing "] " the text stays whole.
    if (end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return what;
}

}  // namespace velmora
