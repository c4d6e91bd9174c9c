#pragma once

// The help texts of the pickling members every picklable class has.

namespace velmora::python::docs {

extern const char* const kGetState;
extern const char* const kSetState;

}  // namespace velmora::python::docs
