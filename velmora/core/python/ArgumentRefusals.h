#pragma once

#include <pybind11/pybind11.h>

namespace velmora::python {

// A call whose arguments no overload of a bound function takes fails, in the
// binding library, with a TypeError listing every signature. Each function
// the module binds instead names the first argument that does not convert
// and what it takes, worked out from its overloads' signatures:
// "Ovexor.train(): argument 'epochs' must be an integer, got 2.5.", or "...
// must be an integer of at least 0, got -1." for an integer out of range,
// each a TypeError as the binding library's was. A call that no
// signature fits by its count or names says so as Python does ("missing the
// required argument 'epochs'", "got an unexpected keyword argument 'epoch'").
// A number that is no integer (numpy's float, a Decimal) given where an
// integer goes is refused as a Python float is, never cut to one; a call
// whose other overloads take it as it is goes to those. A text given where
// a data source goes says how to make one. Text of
// another length given for a character is a ValueError naming it. A KeyError
// that the conversion of a list met reading a mapping inside it by index
// becomes a TypeError naming the argument and the mapping. Called once,
// after every function is bound; anything else a call raises is left as it
// is, and so is the binding library's text where nothing explains it better.
void explainArgumentRefusals(pybind11::module_& module);

}  // namespace velmora::python
