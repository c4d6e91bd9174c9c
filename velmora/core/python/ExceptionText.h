#pragma once

namespace velmora::python {

// Makes C++ errors whose message is not valid UTF-8 (a damaged file's bytes
// quoted in it) reach Python with that message, its odd bytes escaped, in
// place of an exception without any. Other errors translate as before.
void registerExceptionText();

}  // namespace velmora::python
