#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/automl/python/OVEXBackend.h>

namespace velmora::automl::ovex {

// The backend a saved archive tree describes, chosen by its "type" entry.
OVEXBackendPtr backendFromArchive(const ar::Archive& archive);

}  // namespace velmora::automl::ovex
