#pragma once

#include <string_view>

namespace velmora {

// Whether a message is, as a whole, the words of the C++ standard library
// ("vector::_M_range_check: __n (which is 3) >= this->size() (which is 3)",
// "basic_string::_M_create", "stoi") or of the binding layer ("Unable to
// cast Python instance ..."): a caller's check is missing there, and the
// words say nothing to a user. The library's own messages never match, even
// where they quote data holding such words, because only a message that
// starts as those libraries' own forms do is one of theirs.
bool isLibraryText(std::string_view message);

}  // namespace velmora
