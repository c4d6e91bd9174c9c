/*
 * Works out the order in which a model's computations can run, walking backwards from the losses
 * to the inputs. A first pass counts how many uses each computation has; a second releases a
 * computation once all its users have been visited, and the reverse of that visit is the forward
 * order. Along the way it rejects graphs whose losses, inputs and outputs do not fit together.
 */
#include <velmora/core/ComputationOrder.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace velmora::tovel {

namespace {

// Loss outputs in first-seen order, so the order never depends on pointer
// hashing.
ComputationList lossOutputs(const std::vector<LossPtr>& losses) {
  ComputationList outputs;
  std::unordered_set<ComputationPtr> seen;
  for (const auto& loss : losses) {
    for (const auto& output : loss->outputsUsed()) {
      // Also refuses an output that a single loss lists twice.
      if (!seen.insert(output).second) {
        throw std::invalid_argument(
            "Two loss functions cannot be applied to the same computation.");
      }
      outputs.push_back(output);
    }
  }
  return outputs;
}

}  // namespace

// Counts uses, not distinct users: a computation that takes the same input twice adds 2. A
// computation that nothing reachable uses has no entry at all.
std::unordered_map<ComputationPtr, uint32_t> countDependentComputations(
    const std::vector<LossPtr>& losses) {
  std::unordered_map<ComputationPtr, uint32_t> counts;
  std::unordered_set<ComputationPtr> visited;
  std::vector<ComputationPtr> stack;
  for (const auto& loss : losses) {
    for (const auto& output : loss->outputsUsed()) {
      stack.push_back(output);
    }
  }
  // Counts do not depend on the visiting order, so an explicit stack serves
  // (deep graphs must not exhaust the call stack).
  while (!stack.empty()) {
    ComputationPtr comp = std::move(stack.back());
    stack.pop_back();
    // A shared input can be pushed by several users before it is first popped; skipping the
    // repeats keeps its own inputs from being counted again.
    if (!visited.insert(comp).second) {
      continue;
    }
    for (const auto& input : comp->inputs()) {
      counts[input]++;
      if (!visited.count(input)) {
        stack.push_back(input);
      }
    }
  }
  return counts;
}

ComputationList getComputationOrder(const ComputationList& inputs,
                                    const ComputationList& outputs,
                                    const std::vector<LossPtr>& losses) {
  ComputationList loss_outputs = lossOutputs(losses);

  auto counts = countDependentComputations(losses);
  for (const auto& output : loss_outputs) {
    if (counts.count(output)) {
      throw std::invalid_argument(
          "Computations used in loss functions must not be inputs to any "
          "further ops. Found computation that is used in a loss function and "
          "as an input to another computation.");
    }
  }

  std::deque<ComputationPtr> queue(loss_outputs.begin(), loss_outputs.end());
  ComputationList visit_order;
  while (!queue.empty()) {
    ComputationPtr comp = std::move(queue.front());
    queue.pop_front();
    for (const auto& input : comp->inputs()) {
      auto it = counts.find(input);
      // The lookup succeeds because the counting pass followed these same edges. If A feeds B and
      // C, A starts at 2, drops to 1 when B is visited and is queued only at C, so it lands after
      // both.
      if (--it->second == 0) {
        counts.erase(it);
        queue.push_back(input);
      }
    }
    visit_order.push_back(std::move(comp));
  }

  std::unordered_map<ComputationPtr, size_t> unused_inputs;
  for (size_t i = 0; i < inputs.size(); i++) {
    // An input listed twice keeps its first index.
    unused_inputs.emplace(inputs[i], i);
  }

  ComputationList order;
  for (auto it = visit_order.rbegin(); it != visit_order.rend(); ++it) {
    // A computation without inputs must be one of the model's inputs. It is ticked off here and
    // left out of the order, since it has nothing to compute.
    if ((*it)->inputs().empty()) {
      if (!unused_inputs.erase(*it)) {
        throw std::invalid_argument(
            "Model computation depends on an input that is not present in the "
            "list of inputs to the model.");
      }
    } else {
      order.push_back(*it);
    }
  }

  if (!unused_inputs.empty()) {
    // Report the first unused input in the model's own order.
    size_t position = inputs.size();
    for (const auto& [comp, index] : unused_inputs) {
      position = std::min(position, index);
    }
    throw std::invalid_argument("The input passed at index " +
                                std::to_string(position) +
                                " was not used by any computation in the "
                                "model.");
  }

  std::unordered_set<ComputationPtr> in_order(order.begin(), order.end());
  for (const auto& output : outputs) {
    if (!in_order.count(output)) {
      throw std::invalid_argument(
          "Model contains an output that is not found in the computation "
          "graph created from traversing backward from the specified loss "
          "functions.");
    }
  }
  return order;
}

}  // namespace velmora::tovel
