#pragma once

namespace pybind11 {
class module_;
}

namespace velmora::python {

// Pickle protocols 0 and 1, and a direct call of object's __reduce__,
// reduce an object through copyreg, which makes the state by calling the
// nearest built-in base on the instance; for a bound class that base is the
// binding library's own object type, which cannot be made from Python.
// Every class the module and its submodules define (nested classes and
// enums included) is given a __reduce__ and a __reduce_ex__ that reduce as
// at protocol 2: the form (copyreg.__newobj__, (cls,), state, None, None)
// that protocols 0 and 1 also write. A class that cannot be pickled then
// raises TypeError at every protocol, and so does an instance that __new__
// made but nothing initialised. The base type, made directly, raises
// TypeError rather than ending the process.
// Called once, after every class is bound.
void reduceAtProtocolTwoOrAbove(pybind11::module_& module);

}  // namespace velmora::python
