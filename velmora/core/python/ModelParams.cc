/*
 * Translates a model to a Python dict and back. modelToParams writes ops, inputs, labels, graph,
 * losses, outputs and the step count; modelFromParams reads the same keys and rebuilds the model.
 * Computations and ops refer to each other by name in the dict, and a map from name to
 * computation, filled step by step, turns the names back into pointers. The converters in
 * opConverterRegistry handle what is specific to a kind of op.
 */
#include <velmora/core/python/ModelParams.h>

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/python/EngineTypes.h>
#include <velmora/core/python/OpConverter.h>

#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace py = pybind11;

namespace velmora::tovel::python {

namespace {

using ComputationsByName = std::unordered_map<std::string, ComputationPtr>;

// Writes the two keys that buildInputs reads back: an input "x" of dimension 784 becomes {"name":
// "x", "dim": 784}.
py::list namedDims(const ComputationList& computations) {
  py::list list;
  for (const auto& computation : computations) {
    py::dict entry;
    entry["name"] = computation->name();
    entry["dim"] = computation->dim();
    list.append(entry);
  }
  return list;
}

py::list names(const ComputationList& computations) {
  py::list list;
  for (const auto& computation : computations) {
    list.append(computation->name());
  }
  return list;
}

// Asks the converters in registry order and takes the first that returns a value, so an empty
// result means "not my kind of op". An op that no converter claims is an error rather than a gap
// in the dict.
py::dict opParams(const OpPtr& op) {
  for (const auto& converter : opConverterRegistry) {
    if (auto params = converter->toParams(op)) {
      return *params;
    }
  }
  throw std::invalid_argument("Unable to find op converter for op '" +
                              op->name() + "'.");
}

py::dict lossParams(const LossPtr& loss) {
  py::dict params;
  const char* name = nullptr;
  // These names have to match the ones buildLosses accepts.
  if (std::dynamic_pointer_cast<CategoricalCrossEntropy>(loss)) {
    name = "categorical_cross_entropy";
  } else if (std::dynamic_pointer_cast<BinaryCrossEntropy>(loss)) {
    name = "binary_cross_entropy";
  } else {
    return params;
  }
  params["name"] = name;
  // Only the first output and the first label are recorded, which is what buildLosses passes to
  // make.
  params["output"] = loss->outputsUsed().at(0)->name();
  params["label"] = loss->labels().at(0)->name();
  return params;
}

// An op with the function that applies it to its inputs; both come from one fromParams call and
// are used together in buildGraph.
struct BuiltOp {
  OpPtr op;
  ApplyFunc apply;
};

// Makes each op once, under its key in "ops", without connecting it to anything. The result is
// unordered, which does no harm because buildGraph finds ops by name.
std::unordered_map<std::string, BuiltOp> buildOps(const py::dict& params) {
  std::unordered_map<std::string, OpConverterPtr> converters;
  for (const auto& converter : opConverterRegistry) {
    // If two converters share an op type, the later one in the registry replaces the earlier.
    converters[converter->opType()] = converter;
  }
  std::unordered_map<std::string, BuiltOp> ops;
  for (auto [key, value] : py::dict(py::object(params["ops"]))) {
    auto name = castParam<std::string>(key, "an op's name");
    // Iterating a dict yields borrowed handles, so the value takes a reference of its own here.
    py::dict op_params(py::reinterpret_borrow<py::object>(value));
    auto type = castParam<std::string>(op_params["type"], "type");
    auto it = converters.find(type);
    if (it == converters.end()) {
      throw std::invalid_argument("No converter found for op type '" + type +
                                  "'.");
    }
    auto [op, apply] = it->second->fromParams(op_params);
    // Gives the op its name from the dict, so that writing the model out again uses the same key.
    op->setName(name);
    ops[name] = {std::move(op), std::move(apply)};
  }
  return ops;
}

// Input computations by name; a name already known adds nothing.
ComputationList buildInputs(const py::object& items,
                            ComputationsByName& computations) {
  ComputationList list;
  for (auto item : py::list(items)) {
    auto name = castParam<std::string>(item["name"], "name");
    if (computations.count(name)) {
      continue;
    }
    auto dim = castParam<uint64_t>(item["dim"], "dim");
    auto input = Input::make(static_cast<uint32_t>(dim));
    computations[name] = input;
    list.push_back(std::move(input));
  }
  return list;
}

// Throws std::out_of_range for an unknown name, which pybind11 raises in Python as IndexError.
ComputationPtr lookup(const ComputationsByName& computations,
                      const std::string& name) {
  return computations.at(name);
}

// Applies the ops in the order of the entries, so an entry may name only inputs, labels and
// results of earlier entries. With input "a" known, an entry "b" with inputs ["a"] applies its op
// to "a" and stores the result as "b", which the next entry can then use. Two entries that name
// one op share the same op object.
void buildGraph(const py::object& entries,
                const std::unordered_map<std::string, BuiltOp>& ops,
                ComputationsByName& computations) {
  for (auto entry : entries) {
    auto name = castParam<std::string>(entry["name"], "name");
    const auto& op = ops.at(castParam<std::string>(entry["op"], "op"));
    ComputationList inputs;
    for (auto input : entry["inputs"]) {
      auto input_name = castParam<std::string>(input, "inputs");
      auto it = computations.find(input_name);
      // The op's apply would take a null input for a name nothing made.
      if (it == computations.end()) {
        throw std::invalid_argument("Unknown computation '" + input_name +
                                    "' in the inputs of '" + name + "'.");
      }
      inputs.push_back(it->second);
    }
    computations[name] = op.apply(op.op, inputs);
  }
}

std::vector<LossPtr> buildLosses(const py::object& entries,
                                 const ComputationsByName& computations) {
  std::vector<LossPtr> losses;
  for (auto entry : entries) {
    auto name = castParam<std::string>(entry["name"], "name");
    // Checked before the output and label are looked up, so an unsupported loss is reported by its
    // own name. It also leaves categorical as the only case for the else branch below.
    if (name != "binary_cross_entropy" && name != "categorical_cross_entropy") {
      throw std::invalid_argument("Unexpected loss '" + name + "'.");
    }
    auto output_name = castParam<std::string>(entry["output"], "output");
    auto label_name = castParam<std::string>(entry["label"], "label");
    auto output = lookup(computations, output_name);
    auto label = lookup(computations, label_name);
    if (name == "binary_cross_entropy") {
      losses.push_back(BinaryCrossEntropy::make(output, label));
    } else {
      losses.push_back(CategoricalCrossEntropy::make(output, label));
    }
  }
  return losses;
}

}  // namespace

py::dict modelToParams(const std::shared_ptr<Model>& model) {
  py::dict params;

  py::dict ops;
  for (const auto& op : model->ops()) {
    // Op names serve as keys here and as references in the graph entries, so they need to be
    // unique within a model.
    ops[py::str(op->name())] = opParams(op);
  }
  params["ops"] = ops;
  params["inputs"] = namedDims(model->inputsRef());
  params["labels"] = namedDims(model->labels());

  py::list graph;
  // The list keeps the model's computation order, which buildGraph relies on when it replays the
  // entries from front to back.
  for (const auto& computation : model->computationOrder()) {
    py::dict entry;
    entry["name"] = computation->name();
    entry["op"] = computation->op()->name();
    entry["inputs"] = names(computation->inputs());
    graph.append(entry);
  }
  params["computation_graph"] = graph;

  py::list losses;
  for (const auto& loss : model->losses()) {
    losses.append(lossParams(loss));
  }
  params["losses"] = losses;
  params["outputs"] = names(model->outputs());
  params["train_steps"] = model->trainSteps();
  return params;
}

// The steps depend on each other: the graph needs the ops and the input computations, and the
// losses and outputs look up names that the graph has added.
std::shared_ptr<Model> modelFromParams(const py::dict& params) {
  auto ops = buildOps(params);

  ComputationsByName computations;
  auto inputs = buildInputs(params["inputs"], computations);
  // Shares the map with the inputs, so a label named like an input makes no second computation and
  // is left out of this list.
  auto labels = buildInputs(params["labels"], computations);
  buildGraph(params["computation_graph"], ops, computations);
  auto losses = buildLosses(params["losses"], computations);

  ComputationList outputs;
  for (auto name : params["outputs"]) {
    outputs.push_back(
        lookup(computations, castParam<std::string>(name, "outputs")));
  }

  // Labels a loss reads reach the model through that loss.
  ComputationList extra_labels;
  for (const auto& label : labels) {
    // Compares pointers, not names. With labels "y" and "z" and one loss on "y", only "z" ends up
    // in extra_labels.
    bool used = std::any_of(losses.begin(), losses.end(), [&](const auto& l) {
      auto loss_labels = l->labels();
      return std::find(loss_labels.begin(), loss_labels.end(), label) !=
             loss_labels.end();
    });
    if (!used) {
      extra_labels.push_back(label);
    }
  }

  // The dict has no entry for an optimizer, so a rebuilt model starts with Adam at these fixed
  // settings, whatever it was trained with before.
  auto model = Model::make(inputs, outputs, losses, extra_labels,
                           AdamFactory::make(0.9f, 0.999f, 1e-7f));
  // The step count is not an argument of make, so it is put back once the model exists.
  model->overrideTrainSteps(static_cast<uint32_t>(
      castParam<uint64_t>(params["train_steps"], "train_steps")));
  return model;
}

}  // namespace velmora::tovel::python

namespace velmora::python {

// Binds both directions as plain module functions. A std::invalid_argument thrown while converting
// reaches Python as ValueError, and a key missing from the dict as KeyError.
void defineModelParams(py::module_& module) {
  registerGraphTypes(module);
  module.def("model_to_params", &tovel::python::modelToParams,
             py::arg("model"));
  module.def("model_from_params", &tovel::python::modelFromParams,
             py::arg("params"));
}

}  // namespace velmora::python
