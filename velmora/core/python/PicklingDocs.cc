/*
 * Holds the help texts definePickling attaches to each class's pickling functions; the header's
 * extern declarations give these const pointers the external linkage other sources need.
 */
#include <velmora/core/python/PicklingDocs.h>

namespace velmora::python::docs {

// The quoted message is the one pickleState throws when its stream has failed, so the two must
// change together.
const char* const kGetState = R"doc(
The object's state, for pickle and copy: the bytes of its stream form.
Attributes a Python subclass gives the instance travel beside it.

Returns
-------
bytes
    What __setstate__ builds an equal object from.

Raises
------
RuntimeError
    The bytes cannot be allocated ("Could not allocate bytes object!").
)doc";

// Documented as *args because the installed function takes any positional arguments and checks
// them itself.
const char* const kSetState = R"doc(
Builds the object of an instance that pickle or copy made (through
__new__) from a state __getstate__ returned.

Parameters
----------
*args : bytes or Tuple[bytes, tuple]
    One value, given by position: the state, alone or with the instance's
    attributes (dict, slots) where a Python subclass has some.

Returns
-------
None

Raises
------
TypeError
    The value is neither, there is not one, or the instance is not of this
    class.
RuntimeError
    The instance already holds an object.
RuntimeError or ValueError
    The bytes hold no whole object of this class: cut short, damaged, or
    followed by further bytes.
)doc";

}  // namespace velmora::python::docs
