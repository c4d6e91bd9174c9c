// The one place a saved backend is rebuilt from its "type". Each backend
// class with an archive form adds one line; the first MACH generation has
// none and never appears here.
#include <velmora/automl/python/BackendFactory.h>

#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/automl/python/OVEXGraphClassifier.h>
#include <velmora/automl/python/OVEXMach.h>
#include <velmora/automl/python/OVEXQueryReformulation.h>
#include <velmora/automl/python/OVEXRecurrentClassifier.h>
#include <velmora/automl/python/OVEXRegression.h>
#include <velmora/automl/python/OVEXSVMClassifier.h>
#include <velmora/utils/QuotedText.h>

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

// Names are unique, so lookup order does not matter.
const std::pair<const char*, Factory> kFactories[] = {
    {"ovex_classifier", &make<OVEXClassifier>},
    {"ovex_graph", &make<OVEXGraphClassifier>},
    {"ovex_mach", &make<OVEXMach>},
    {"ovex_query_reformulation", &make<OVEXQueryReformulation>},
    {"ovex_recurrent", &make<OVEXRecurrentClassifier>},
    {"ovex_regression", &make<OVEXRegression>},
    {"ovex_svm", &make<OVEXSVMClassifier>},
};

}  // namespace

OVEXBackendPtr backendFromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  for (const auto& [name, factory] : kFactories) {
    if (type == name) {
      return factory(archive);
    }
  }
  throw std::invalid_argument("Invalid backend type " + quotedText(type) + ".");
}

}  // namespace velmora::automl::ovex
