// The defaults of the backend interface: a backend that overrides only the
// operations every backend must have refuses the rest by method name.

#include <velmora/automl/python/OVEXBackend.h>

#include <gtest/gtest.h>

#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;

// Derives a backend whose six overrides are stubs returning None or a null pointer, then calls the
// inherited operations through a base reference. Those calls are expected to throw
// std::runtime_error with one fixed sentence built around an operation name; featurizer() differs
// by answering null. The calls and their messages form one table handed to expectMessages, so
// covering another operation means adding a row. The interpreter has to run before the test makes
// its first Python object.
class MinimalBackend final : public OVEXBackend {
 public:
  py::object train(const dataset::DataSourcePtr&, float, uint32_t,
                   const std::vector<std::string>&,
                   const dataset::DataSourcePtr&,
                   const std::vector<std::string>&,
                   const std::vector<CallbackPtr>&, TrainOptions,
                   const tovel::DistributedCommPtr&, const py::dict&) final {
    // None is a Python object, so even these stub bodies need a running interpreter. The table in
    // the test calls none of the six overrides, so their results are not checked.
    return py::none();
  }
  py::object evaluate(const dataset::DataSourcePtr&,
                      const std::vector<std::string>&, bool, bool,
                      const py::dict&) final {
    return py::none();
  }
  py::object predict(const MapInput&, bool, bool,
                     std::optional<uint32_t>) final {
    return py::none();
  }
  py::object predictBatch(const MapInputBatch&, bool, bool,
                          std::optional<uint32_t>) final {
    return py::none();
  }
  // Null here and in getModel means this backend can be neither saved nor inspected; it serves
  // only to reach the inherited defaults.
  ar::ConstArchivePtr toArchive(bool) final { return nullptr; }
  tovel::ModelPtr getModel() final { return nullptr; }
};

TEST(OVEXBackend, DefaultsRefuseByMethodName) {
  // Has to come before kwargs below, because constructing a py::dict allocates a Python object.
  python::testing::startInterpreter();

  MinimalBackend backend;
  // Calling through the base type checks the interface's own signatures; on the derived type, an
  // override would hide base overloads of the same name.
  OVEXBackend& b = backend;
  // The getter answers null where the other defaults throw, so callers must test the pointer
  // before using it.
  EXPECT_EQ(b.featurizer(), nullptr);

  // Builds the whole expected sentence: message("explain") gives "Method 'explain' is not
  // supported for this type of model." The argument is the wording in the error, not the C++ name,
  // and some are loose phrases such as "scoring" or "output correctness".
  auto message = [](const std::string& name) {
    return "Method '" + name + "' is not supported for this type of model.";
  };
  // Row, batch and keyword arguments stay empty, and the pointers below are null: a default is
  // expected to refuse whatever it is given, so the values only fill the signature.
  MapInput row;
  MapInputBatch rows;
  py::dict kwargs;
  // The lambdas capture the locals by reference, which holds because the table lives just for this
  // call.
  expectMessages<std::runtime_error>({
      {[&] { b.trainBatch(rows, 0.1f); }, message("train_batch")},
      {[&] { b.setOutputSparsity(0.1f, true); },
       message("set_output_sparsity")},
      {[&] { b.predictActivationsBatch(rows, true); },
       message("predict_activations_batch")},
      {[&] { b.scoreBatch(rows, {}, std::nullopt); }, message("scoring")},
      {[&] { b.outputCorrectness(rows, {}, true, std::nullopt); },
       message("output correctness")},
      {[&] { b.setModel(nullptr); }, message("modifying underlying model")},
      {[&] { b.verifyCanDistribute(); }, message("train_distributed")},
      {[&] { b.explain(row, std::nullopt); }, message("explain")},
      {[&] {
         // The C++ name has no underscore while the message has one, so a search for the error
         // text will not find this method.
         b.coldstart(nullptr, {}, {}, std::nullopt, 0.1f, 1, {}, nullptr, {},
                     {}, TrainOptions{}, nullptr, kwargs);
       },
       message("cold_start")},
      {[&] { b.embeddingRepresentation(rows); }, message("embedding")},
      {[&] { b.getEntityEmbedding(Label(3u)); }, message("entity_embedding")},
      {[&] { b.className(0); }, message("class_name")},
      {[&] { b.textDatasetConfig(); }, message("text_dataset_config")},
      {[&] { b.indexNodes(nullptr); }, message("index_nodes")},
      {[&] { b.clearGraph(); }, message("clear_graph")},
      {[&] { b.setDecodeParams(1, 1); }, message("set_decode_params")},
      {[&] { b.insertNewDocIds(nullptr); }, message("insert_new_doc_ids")},
      {[&] {
         b.introduceDocuments(nullptr, {}, {}, std::nullopt, 1, true, true,
                              true, true);
       },
       message("introduce_documents")},
      {[&] {
         b.introduceDocument(row, {}, {}, Label("x"), std::nullopt, 1, true,
                             true);
       },
       message("introduce_document")},
      {[&] { b.introduceLabel(rows, Label(1u), std::nullopt, 1, true, true); },
       message("introduce_label")},
      {[&] { b.forget(Label(1u)); }, message("forget")},
      {[&] { b.clearIndex(); }, message("clear_index")},
      {[&] { b.trainWithHashes(rows, 0.1f); }, message("train_with_hashes")},
      {[&] { b.predictHashes(row, true, true, std::nullopt); },
       message("predict_hashes")},
      {[&] { b.predictHashesBatch(rows, true, true, std::nullopt); },
       message("predict_hashes_batch")},
      {[&] { b.associate({}, 1, 1, 1, 0.1f, 1, true, 1); },
       message("associate")},
      {[&] { b.upvote({}, 1, 1, 0.1f, 1, 1); }, message("upvote")},
      {[&] {
         // The message leaves out the data source part of the C++ name: associateTrainDataSource
         // reports "associate_train", and the cold start variant below does likewise.
         b.associateTrainDataSource(nullptr, {}, 1, 1, 0.1f, 1, {},
                                    TrainOptions{});
       },
       message("associate_train")},
      {[&] {
         b.associateColdStartDataSource(nullptr, {}, {}, {}, 1, 1, 0.1f, 1, {},
                                        TrainOptions{});
       },
       message("associate_cold_start")},
      {[&] {
         b.coldStartWithBalancingSamples(nullptr, {}, {}, 0.1f, 1, {}, {},
                                         TrainOptions{}, std::nullopt);
       },
       message("cold_start_with_balancing_samples")},
      {[&] { b.enableRlhf(1, 1); }, message("enable_rlhf")},
      {[&] { b.getIndex(); }, message("get_index")},
      {[&] { b.setIndex(nullptr); }, message("set_index")},
      {[&] { b.setMachSamplingThreshold(0.1f); },
       message("set_mach_sampling_threshold")},
      {[&] { b.saveCppClassifier("x"); }, message("save_cpp_classifier")},
  });
}

}  // namespace
}  // namespace velmora::automl::ovex
