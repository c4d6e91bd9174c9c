#include <velmora/text/ParameterCheck.h>

#include <stdexcept>

namespace velmora {

void checkPositive(uint64_t value, const std::string& name) {
  if (value == 0) {
    throw std::invalid_argument("Invalid parameter: " + name +
                                " must be greater than 0.");
  }
}

}  // namespace velmora
