#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/core/Op.h>

namespace velmora::tovel {

// Rebuilds an op from its archive by the archive's "type" tag; the one place
// that maps tags to op classes.
OpPtr loadOp(const ar::Archive& archive);

}  // namespace velmora::tovel
