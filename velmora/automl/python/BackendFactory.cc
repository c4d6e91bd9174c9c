// The one place a saved backend is rebuilt from its "type". Each backend
// class with an archive form adds one line; the first MACH generation has
// none and never appears here.
#include <velmora/automl/python/BackendFactory.h>

#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/utils/Exceptions.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::automl::ovex {

namespace {

using Factory = OVEXBackendPtr (*)(const ar::Archive&);

template <typename T>
OVEXBackendPtr make(const ar::Archive& archive) {
  return std::make_unique<T>(archive);
}

// Backends whose classes are not part of this build yet.
OVEXBackendPtr unavailable(const ar::Archive& archive) {
  throw exceptions::NotImplemented("Loading backends of type '" +
                                   archive.getAs<std::string>("type") +
                                   "' is not available yet.");
}

// Names are unique, so lookup order does not matter.
const std::pair<const char*, Factory> kFactories[] = {
    {"ovex_classifier", &make<OVEXClassifier>},
    {"ovex_graph", &unavailable},
    {"ovex_mach", &unavailable},
    {"ovex_query_reformulation", &unavailable},
    {"ovex_recurrent", &unavailable},
    {"ovex_regression", &unavailable},
    {"ovex_svm", &unavailable},
};

}  // namespace

OVEXBackendPtr backendFromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  for (const auto& [name, factory] : kFactories) {
    if (type == name) {
      return factory(archive);
    }
  }
  throw std::invalid_argument("Invalid backend type '" + type + "'.");
}

}  // namespace velmora::automl::ovex
