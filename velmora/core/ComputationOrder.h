#pragma once

#include <velmora/core/Computation.h>
#include <velmora/core/Loss.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velmora::tovel {

// For every input of a computation reachable from the losses' outputs, how
// many times consumers list it (a consumer listing it twice counts 2).
std::unordered_map<ComputationPtr, uint32_t> countDependentComputations(
    const std::vector<LossPtr>& losses);

// The execution order: every computation reached backwards from the losses,
// each after all its inputs, without input computations. Refuses graphs the
// engine cannot train.
ComputationList getComputationOrder(const ComputationList& inputs,
                                    const ComputationList& outputs,
                                    const std::vector<LossPtr>& losses);

}  // namespace velmora::tovel
