#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Text read from a file (a key, a value, a line) as a message quotes it:
// between `open` and `close`, cut to its first 100 characters (UTF-8, never
// splitting one) and then followed by its length, "'abc…'... (N bytes)", so a
// damaged file cannot make a message as large as itself.
std::string quotedText(std::string_view text, std::string_view open = "'",
                       std::string_view close = "'");

// A library error's words without the bracketed id that leads them (as in
// "[json.exception.parse_error.101] parse error at ..."), which means nothing
// to the reader of a message.
std::string_view withoutErrorId(std::string_view what);

}  // namespace velmora
