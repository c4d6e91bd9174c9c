#pragma once

#include <velmora/automl/python/OVEXBackend.h>

namespace velmora::automl::ovex {

// What the front object asks of a backend of the first MACH generation,
// besides the backend interface: it answers is_v1 and migrate_to_v2, and it
// cannot write an archive tree until it has been converted.
class FirstGenerationMach {
 public:
  // A second-generation backend over the same model, columns, index and
  // balancing samples. Throws, changing nothing, when it cannot convert.
  virtual OVEXBackendPtr toSecondGeneration() = 0;

  virtual ~FirstGenerationMach() = default;
};

}  // namespace velmora::automl::ovex
