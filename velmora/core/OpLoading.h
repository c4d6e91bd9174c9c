#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/core/Op.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace velmora::tovel {

using OpReader = OpPtr (*)(const ar::Archive&);

// Rebuilds an op from its archive by the archive's "type" tag. The engine
// knows no concrete op: core/ops/OpLoading.cc, the one place that maps tags
// to op classes, registers a reader per tag at static initialisation.
OpPtr loadOp(const ar::Archive& archive);

// Adds readers by tag; returns true so a namespace-scope constant can run it.
bool registerOpReaders(
    std::initializer_list<std::pair<const char*, OpReader>> readers);

}  // namespace velmora::tovel
