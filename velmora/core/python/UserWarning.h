#pragma once

#include <string>

namespace velmora::python {

// Issues a Python UserWarning from the calling frame; a warning that the
// filters turn into an error raises it.
void warnUser(const std::string& message);

}  // namespace velmora::python
