#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/UpdateCheck.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tovel {

class Computation;
class Model;
class OptimizerFactory;

using ComputationPtr = std::shared_ptr<Computation>;
using ComputationList = std::vector<ComputationPtr>;
using OptimizerFactoryPtr = std::shared_ptr<OptimizerFactory>;
using NormEntries = std::vector<std::pair<std::string, double>>;

// The interface of every graph operation. An op holds its parameters and
// settings; applying it to input computations makes a computation, and the
// model runs forward and backpropagate sample by sample, many samples at once
// on the same op. Concrete ops derive from enable_shared_from_this of
// themselves and are built into shared pointers by static make factories.
// The base has no cereal functions of its own (derived ops would inherit
// them and make cereal's choice ambiguous): an op's older binary form writes
// its name first, then its own fields.
// What the writers of the older binary forms that may not be written throw.
inline constexpr const char* kLoadOnlyMessage =
    "This serialize method should only be used for loading old models, not "
    "saving new ones.";

class Op {
 public:
  // Per sample: reads sample index_in_batch of the inputs' tensors and writes
  // the same sample of `output`. An output layer wired to labels by the model
  // finds them as its last input.
  virtual void forward(const ComputationList& inputs, const TensorPtr& output,
                       uint32_t index_in_batch, bool training) = 0;

  // Per sample: adds the output gradients, through the op, into the inputs'
  // gradients (inputs without gradient arrays are skipped) and into the op's
  // parameter gradients.
  virtual void backpropagate(const ComputationList& inputs,
                             const TensorPtr& output,
                             uint32_t index_in_batch) = 0;

  // Whole-batch form of forward and backpropagate, for ops that compute a
  // batch much faster at once (as matrix products) than sample by sample.
  // The model asks before each pass, with the current tensors; when the
  // answer is yes it calls forwardBatch / backpropagateBatch once, outside any
  // parallel region, in place of the per-sample calls, after the per-sample
  // work of the computations before it has finished for every sample. The
  // results must be those of the per-sample calls. The defaults run the
  // per-sample calls over the batch.
  virtual bool computesWholeBatch(const ComputationList& inputs,
                                  const TensorPtr& output) const;
  virtual void forwardBatch(const ComputationList& inputs,
                            const TensorPtr& output, uint32_t batch_size,
                            bool training);
  virtual void backpropagateBatch(const ComputationList& inputs,
                                  const TensorPtr& output, uint32_t batch_size);

  // The one update the model calls; skips frozen ops.
  virtual void updateParametersIfTrainable(float learning_rate,
                                           uint32_t train_steps);

  virtual void updateParameters(float learning_rate, uint32_t train_steps) = 0;

  // Whether the next updateParameters would write only finite values, from
  // each of the op's optimizers (Optimizer::checkUpdate) over the elements
  // that update reaches, merged into `check`; writes nothing. The model asks
  // every op before it updates any. The first skips frozen ops; ops without
  // parameters keep the default, which has nothing to ask.
  void checkUpdateIfTrainable(UpdateCheck& check, float learning_rate,
                              uint32_t train_steps);
  virtual void checkUpdate(UpdateCheck& check, float learning_rate,
                           uint32_t train_steps);

  // Makes one optimizer per parameter array, keeping existing ones unless
  // replace_existing is set, and readies zeroed gradient buffers. A factory
  // may make none (an empty pointer): the op then stays without that
  // optimizer until a later call makes it; the model makes every optimizer
  // before it updates.
  virtual void initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                             bool replace_existing) = 0;

  virtual uint32_t dim() const = 0;

  // Active outputs per sample for these inputs; empty when not fixed.
  virtual std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                           bool use_sparsity) const = 0;

  virtual void disableSparseParameterUpdates() = 0;
  virtual void enableSparseParameterUpdates() = 0;
  // True when every update of the op is dense by its own switch; ops without
  // parameters say false.
  virtual bool sparseParameterUpdatesDisabled() const;

  // Gradient buffers, in the same order as parameters().
  virtual std::vector<std::vector<float>*> gradients() = 0;
  virtual std::vector<std::vector<float>*> parameters() = 0;

  // Checks the inputs and makes a new computation of this op over them.
  virtual ComputationPtr apply(const ComputationList& inputs) = 0;

  // The checks of apply alone, recording nothing: a model read from the older
  // binary layout is not re-applied, so what its ops would learn from their
  // inputs comes from the file and must already fit. The default runs apply
  // and drops the computation; ops whose apply records a layout override it.
  virtual void checkInputs(const ComputationList& inputs);

  // Starts from baseArchive(), sets "type" and the op's own keys.
  virtual ar::ConstArchivePtr toArchive(bool with_optimizer) const = 0;

  // One line without a final line break, naming computations, not ops.
  virtual void summary(std::ostream& summary, const ComputationList& inputs,
                       const Computation& output) const = 0;

  virtual void setSerializeOptimizer(bool should_serialize);

  // Called by Model::make for every op of the new model.
  virtual void registerModel(const std::weak_ptr<Model>& model);

  virtual NormEntries parameterAndGradNorms() const;

  // True only for ops whose forward reads the model's labels as an extra last
  // input when the op computes an output that one loss reads.
  virtual bool takesLabelsAsInput() const;

  // Hooks for ops that sample their neurons through hash tables; every other
  // op has nothing to do. Model and Trainer call them on every op, so a new
  // op with hash tables takes part by overriding them.
  virtual void freezeHashTables(bool insert_labels_if_not_found);
  virtual void unfreezeHashTables();
  // While paused, frozen tables that learn the labels they fail to return
  // still return the same neurons but store nothing, so a pass run only for
  // its input gradients leaves them as they were. Never saved.
  virtual void pauseHashTableInserts(bool paused);
  // Draws new hash functions and rebuilds the tables from the weights.
  virtual void reconstructHashFunctions();
  // Sets how often training rebuilds the tables and redraws the functions
  // from the number of batches per epoch and the batch size.
  virtual void autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size);

  // Drops what training passes left for the next update (the gradients and
  // the record of which rows they reach), keeping parameters and optimizer
  // state, so a pass run only for its input gradients changes no later
  // update. The default zeroes every gradient buffer; ops that track the rows
  // a pass reached clear only those.
  virtual void discardGradients();

  virtual ~Op() = default;

  const std::string& name() const { return _name; }
  void setName(std::string name) { _name = std::move(name); }

  // Only updateParametersIfTrainable reads it; never saved.
  bool trainable() const { return _trainable; }
  void setTrainable(bool trainable) { _trainable = trainable; }

 protected:
  Op() : _name("unnamed-op") {}
  explicit Op(std::string name) : _name(std::move(name)) {}

  // A new map holding "name".
  std::shared_ptr<ar::Map> baseArchive() const;

  // The prefix (ending in "_") followed by the next value of a class's
  // process-wide counter, which starts at 0 and is never reset.
  static std::string nextName(const char* prefix, uint32_t& counter);

 private:
  std::string _name;
  bool _trainable = true;
};

using OpPtr = std::shared_ptr<Op>;

// Throws unless the op archive's "type" equals the expected tag.
void checkOpType(const ar::Archive& archive, const std::string& expected_type);

// Appends prefix_l1_norm, prefix_l2_norm and prefix_l_inf_norm of the values.
void paramNorms(const std::vector<float>& values, const std::string& prefix,
                NormEntries& entries);

}  // namespace velmora::tovel
