#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velmora::python {

// An instance of a bound class that __new__ made, or that unpickling left
// without its state, holds no native object: its members would read through
// a null pointer or through memory nothing wrote.

// Whether a bound instance holds its native object, in every bound part.
bool holdsObject(pybind11::handle instance);

// The refusal of such an instance: "<action> '<type>' object: it was never
// initialised".
std::string neverInitialised(const std::string& action,
                             pybind11::handle instance);

// Every function the module binds (methods, property accessors, operators,
// static and module-level functions, every overload) refuses, with
// TypeError, an instance that holds no object as its self, as any argument,
// or inside an argument's lists, tuples, dicts, sets and other sequences,
// at any depth, where the parameter's type can hold bound instances (a
// container of them, or a type that says nothing of its elements). The
// search ends at the first plain number or text the type does not name,
// where the conversion refuses the argument; it imports nothing, and a
// failure of its own leaves the call to its conversion.
// __init__ and __setstate__ still take one as self: they give it its
// object. A conversion of such an instance to its class anywhere else (a
// cast inside a function) raises TypeError too instead of copying memory
// nothing wrote, and so does asking such an instance for its truth (as a
// numpy array of objects does of its elements).
// A parameter that takes a list or another sequence (List[...]) is
// converted by reading its argument by index. The guard refuses there, with
// TypeError naming the parameter, a mapping other than a dict (one with
// keys()), and a sequence of a Python class whose __getitem__ raises
// KeyError, which would otherwise leave the call as a bare KeyError; where
// another overload may take a mapping in that place, it is left to that one.
// Lists, tuples, numpy arrays and built-in values pass untouched. Called
// once, after every class is bound; functions added afterwards are not
// guarded.
void refuseUninitialisedInstances(pybind11::module_& module);

// For a binding that reads an argument's items itself (an iterator's, which
// cannot be read before the call without being used up, or a mapping's):
// refuses, as the guard refuses an argument, an item that is an instance
// without its object or holds one. function is the name the message gives.
void refuseUninitialisedItem(const std::string& function,
                             pybind11::handle item);

}  // namespace velmora::python
