#pragma once

#include <velmora/core/TovelVector.h>

#include <algorithm>
#include <cstddef>
#include <optional>

namespace velmora::tovel {

// Visits every neuron present in a or b once, as
// visit(value in a, position in a, value in b, position in b), with 0 and no
// position where a vector lacks the neuron. Dense reads are bounds-checked,
// so vectors of different lengths never read past an end.
template <typename Visit>
void pairWalk(const TovelVector& a, const TovelVector& b, Visit&& visit) {
  if (a.isDense() || b.isDense()) {
    uint32_t n = std::max(a.len, b.len);
    for (uint32_t id = 0; id < n; id++) {
      auto fa = a.findActiveNeuronChecked(id);
      auto fb = b.findActiveNeuronChecked(id);
      visit(fa.activation, fa.pos, fb.activation, fb.pos);
    }
    return;
  }
  for (uint32_t p = 0; p < a.len; p++) {
    auto fb = b.findActiveNeuron<false>(a.active_neurons[p]);
    visit(a.activations[p], std::optional<size_t>(p), fb.activation, fb.pos);
  }
  for (uint32_t q = 0; q < b.len; q++) {
    if (!a.findActiveNeuron<false>(b.active_neurons[q]).pos) {
      visit(0.0f, std::optional<size_t>(), b.activations[q],
            std::optional<size_t>(q));
    }
  }
}

}  // namespace velmora::tovel
