#pragma once

// The parameters of a bound function as its signature text shows them,
// "(self: X, a: int, b: List[str] = [], *args, **kwargs) -> R": what the
// passes over every bound function (the argument guard, the refusal of
// arguments that do not convert) read of each overload.

#include <string>
#include <vector>

namespace velmora::python {

struct Parameter {
  // Without its stars; "" for the bare "*" that starts keyword-only
  // parameters, "/" for the mark that ends positional-only ones.
  std::string name;
  // Empty where there is none (*args, **kwargs, the marks).
  std::string annotation;
  // 1 for *args, 2 for **kwargs and 1 for the bare "*".
  int stars = 0;
  bool hasDefault = false;
};

// False when the text does not split cleanly.
bool parameters(const char* signature, std::vector<Parameter>& found);

}  // namespace velmora::python
