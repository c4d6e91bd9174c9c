#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::python {

// Keyword arguments and options that nothing reads are accepted, since
// callers may pass extra ones, but each is named in a Python UserWarning so
// that a misspelled or misplaced name does not pass unseen. A warning that
// the filters turn into an error raises it.

// A sentence on where an ignored name belongs, or empty.
using IgnoredNameHint = std::function<std::string(const std::string& name)>;

// Warns once for each key of `kwargs` that `read` does not list; `method` is
// the Python method's name.
void warnIgnoredKeywords(const pybind11::dict& kwargs,
                         const std::vector<std::string>& read,
                         const std::string& method,
                         const IgnoredNameHint& hint = nullptr);

// Warns once for each key of `options` that `was_read` denies; `owner` is
// the Python callable that took them.
void warnIgnoredOptions(
    const pybind11::dict& options,
    const std::function<bool(const std::string& name)>& was_read,
    const std::string& owner);

}  // namespace velmora::python
