#pragma once

// Writes older model-builder files (front-object class version 2) holding a
// first-generation MACH model, row by row: the front object, the backend's
// head and body and the network wrapper through the little-endian writer of
// the older-layout model fixtures, the label block, the dataset factories
// and the balancing-sample store through their own writers, continuing the
// same archive's object and name numbering.

#include <velmora/Version.h>
#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/python/OVEXMachClassifier.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/sampling/RandomSampler.h>
#include <velmora/core/ops/FullyConnected.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/set.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/string.hpp>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/legacy/LegacyFixtures.h"

namespace velmora::automl::ovex::testing {

using legacy::CompPtr;
using legacy::LeWriter;
using legacy::ModelRecord;

inline const char* const kOlderMachName =
    "velmora::automl::ovex::OVEXMachClassifier";

// The network of a backend as an older-layout model record: the same
// inputs, labels, ops and parameters.
inline ModelRecord modelRecord(const tovel::Model& model) {
  ModelRecord record;
  std::map<const tovel::Computation*, CompPtr> comps;
  auto leaf = [&](const tovel::ComputationPtr& c) {
    auto comp = legacy::DenseFixture::comp(
        legacy::inputOp(c->op()->name(), c->dim()), {}, c->name());
    comps[c.get()] = comp;
    return comp;
  };
  for (const auto& c : model.inputsRef()) record.inputs.push_back(leaf(c));
  for (const auto& c : model.labels()) record.labels.push_back(leaf(c));
  for (const auto& c : model.computationOrder()) {
    legacy::RecordPtr op;
    if (auto emb = std::dynamic_pointer_cast<tovel::Embedding>(c->op())) {
      auto e = std::make_shared<legacy::EmbeddingRecord>();
      e->dim = emb->dim();
      e->input_dim = emb->inputDim();
      e->use_bias = emb->useBias();
      e->activation = static_cast<uint32_t>(emb->activation());
      e->embeddings = emb->embeddings();
      e->biases = emb->biases();
      op = legacy::embeddingOp(emb->name(), e);
    } else if (auto fc =
                   std::dynamic_pointer_cast<tovel::FullyConnected>(c->op())) {
      const auto& kernel = *fc->kernel();
      legacy::RecordPtr index;
      if (kernel.sparsity() != 1.0f) {
        // Only random neuron sampling has an older record here.
        auto sampler = std::dynamic_pointer_cast<tovel::RandomSampler>(
            kernel.neuronIndex());
        if (!sampler) {
          throw std::logic_error(
              "The fixture writes sparse layers with random sampling only.");
        }
        auto neurons = sampler->randNeurons();
        index = std::make_shared<legacy::Record>(legacy::Record{
            "velmora::tovel::nn::RandomSampler",
            [neurons](LeWriter& w) { legacy::writeU32s(w, neurons); }});
      }
      auto layer = std::make_shared<legacy::LayerRecord>(
          legacy::DenseFixture::layer(
              kernel.dim(), kernel.inputDim(),
              static_cast<uint32_t>(kernel.activation()), kernel.weights(),
              kernel.biases()));
      layer->sparse_dim = kernel.sparseDim();
      layer->sparsity = kernel.sparsity();
      layer->neuron_index = index;
      layer->index_frozen = kernel.indexFrozen();
      layer->use_bias = kernel.useBias();
      op = legacy::fullyConnectedOp(fc->name(), layer);
    } else if (auto robez =
                   std::dynamic_pointer_cast<tovel::RobeZ>(c->op())) {
      const auto& kernel = robez->kernel();
      auto e = std::make_shared<legacy::EmbeddingLayerRecord>();
      e->num_lookups = kernel.numEmbeddingLookups();
      e->lookup_size = kernel.lookupSize();
      e->total_dim = kernel.dim();
      e->log_block_size = kernel.logEmbeddingBlockSize();
      e->chunk_size = kernel.updateChunkSize();
      e->reduction = static_cast<uint32_t>(kernel.reduction());
      e->tokens_per_input = kernel.numTokensPerInput();
      e->block_size = kernel.embeddingBlockSize();
      e->seed = kernel.hashSeed();
      e->tables = legacy::tabulationTables(e->seed);
      e->block = std::make_shared<std::vector<float>>(kernel.embeddingBlock());
      e->touched_chunks = kernel.touchedChunks();
      e->disable_sparse_updates = kernel.disableSparseParameterUpdates();
      op = legacy::robezOp(robez->name(), e);
    } else if (std::dynamic_pointer_cast<tovel::Concatenate>(c->op())) {
      std::vector<uint32_t> dims, offsets;
      uint32_t total = 0;
      for (const auto& input : c->inputs()) {
        dims.push_back(input->dim());
        offsets.push_back(total);
        total += input->dim();
      }
      op = legacy::concatenateOp(c->op()->name(), dims, offsets);
    } else {
      throw std::logic_error("The fixture writes no op like " +
                             c->op()->name());
    }
    std::vector<CompPtr> inputs;
    for (const auto& input : c->inputs()) inputs.push_back(comps.at(input.get()));
    auto comp = legacy::DenseFixture::comp(op, inputs, c->name());
    comps[c.get()] = comp;
    record.ops.push_back(op);
    record.order.push_back(comp);
  }
  for (const auto& c : model.outputs()) record.outputs.push_back(comps.at(c.get()));
  for (const auto& loss : model.losses()) {
    const char* type =
        std::dynamic_pointer_cast<tovel::CategoricalCrossEntropy>(loss)
            ? "CategoricalCrossEntropy"
            : "BinaryCrossEntropy";
    record.losses.push_back(legacy::comparativeLoss(
        type, comps.at(loss->outputsUsed().at(0).get()),
        comps.at(loss->labels().at(0).get())));
  }
  record.version = kVersion;
  return record;
}

// The shared classifier's older form after its pointer id: the model and
// its embedding computation by reference, the freeze flag and the optional
// threshold (one byte 1 when absent).
inline void writeOlderClassifier(LeWriter& w, const void* key,
                                 const ModelRecord& model,
                                 const CompPtr& embedding, bool freeze,
                                 std::optional<float> threshold) {
  if (w.pointerId(key)) {
    w.pointerId(&model);
    legacy::writeModel(w, model);
    legacy::writeComp(w, embedding);
    w.u8(freeze);
    w.u8(threshold ? 0 : 1);
    if (threshold) w.f32(*threshold);
  }
}

// The computation of `record` that stands for `comp` of `model`: an input
// or one of the computations in order.
inline CompPtr recordComp(const tovel::Model& model, const ModelRecord& record,
                          const tovel::ComputationPtr& comp) {
  auto order = model.computationOrder();
  for (size_t i = 0; i < order.size(); i++) {
    if (order[i] == comp) return record.order.at(i);
  }
  const auto& inputs = model.inputsRef();
  for (size_t i = 0; i < inputs.size(); i++) {
    if (inputs[i] == comp) return record.inputs.at(i);
  }
  throw std::logic_error("The computation is not one of the model's.");
}

// An archive that goes on after the rows `w` wrote, with the name and
// object ids those rows took.
inline void continueNumbering(const LeWriter& w,
                              ar::BinaryOutputArchive& archive) {
  std::vector<std::string> names(w.names().size());
  for (const auto& [name, id] : w.names()) names.at(id - 1) = name;
  for (const auto& name : names) {
    archive.registerPolymorphicType(name.c_str());
  }
  for (size_t i = 0; i < w.numPointers(); i++) {
    archive.registerSharedPointer(std::make_shared<char>());
  }
}

// What a file holds, taken from an in-memory first-generation backend; each
// part may be changed before writing.
struct MachV1File {
  uint32_t front_version = 2;
  std::string backend_name = kOlderMachName;
  uint32_t body_version = OVEXMachClassifier::kOlderClassVersion;
  std::string body_library_version = kVersion;
  ModelRecord model;
  size_t embedding_position = 0;  // in model.order
  bool freeze_hash_tables = true;
  std::optional<float> threshold;
  std::shared_ptr<dataset::mach::MachBlock> label_block;
  TabularDatasetFactoryPtr dataset_factory;
  // When set, the dataset factory is written with a labelled featurizer of
  // these block lists in place of its own.
  std::optional<std::vector<dataset::BlockList>> block_lists;
  TabularDatasetFactoryPtr pre_hashed_factory;
  uint32_t top_k = 0;
  uint32_t num_buckets_to_eval = 0;
  float sampling_threshold = 0.0f;
  std::optional<RLHFSamplerV1> store;
  // When set, written in place of the store's own form.
  std::optional<std::string> store_bytes;

  explicit MachV1File(const OVEXMachClassifier& backend)
      : model(modelRecord(*backend.classifier()->model())),
        freeze_hash_tables(backend.classifier()->freezeHashTables()),
        threshold(backend.classifier()->binaryPredictionThreshold()),
        label_block(backend.machLabelBlock()),
        dataset_factory(backend.datasetFactory()),
        pre_hashed_factory(backend.preHashedLabelsDatasetFactory()),
        top_k(backend.defaultTopKToReturn()),
        num_buckets_to_eval(backend.numBucketsToEval()),
        sampling_threshold(backend.machSamplingThreshold()),
        store(backend.rlhfSampler()) {
    auto order = backend.classifier()->model()->computationOrder();
    for (size_t i = 0; i < order.size(); i++) {
      if (order[i] == backend.classifier()->embeddingComputation()) {
        embedding_position = i;
      }
    }
  }

  // The front object's file.
  std::string bytes() const { return write(/* body_only= */ false); }
  // The backend's body alone, as read after its class version.
  std::string body() const { return write(/* body_only= */ true); }

 private:
  std::string write(bool body_only) const {
    LeWriter w;
    if (!body_only) {
      w.u32(front_version);
      w.str(kVersion);
      w.polymorphicName(backend_name);
      w.u8(1);
      w.u32(body_version);
    }
    w.str(body_library_version);
    // The wrapper: the model and its embedding computation by reference.
    static const int kWrapper = 0;
    writeOlderClassifier(w, &kWrapper, model,
                         model.order.at(embedding_position),
                         freeze_hash_tables, threshold);

    std::ostringstream rest;
    {
      ar::BinaryOutputArchive archive(rest);
      continueNumbering(w, archive);
      archive(label_block);
      writeFactory(archive);
      archive(pre_hashed_factory, top_k, num_buckets_to_eval,
              sampling_threshold);
      if (store_bytes) {
        rest << *store_bytes;
      } else {
        archive(!store);
        if (store) {
          RLHFSamplerV1 copy = *store;
          archive(copy);
        }
      }
    }
    return w.bytes() + rest.str();
  }

  void writeFactory(ar::BinaryOutputArchive& archive) const {
    if (!block_lists) {
      archive(dataset_factory);
      return;
    }
    // The factory's record with the given labelled featurizer and no
    // metadata or histories.
    uint32_t id = archive.registerSharedPointer(
        std::shared_ptr<const void>(std::make_shared<char>()));
    archive(id);
    auto featurizer = std::make_shared<dataset::TabularFeaturizer>(
        *block_lists, true, dataset_factory->options().delimiter);
    const auto& options = dataset_factory->options();
    uint64_t none = 0;
    archive(featurizer, dataset_factory->inferenceFeaturizer(), none, none,
            none, none, dataset_factory->inputDataTypes(),
            std::set<std::string>{}, options.fixed_limit,
            options.contextual_columns, options.time_granularity,
            options.lookahead, options.input_dim, options.delimiter);
  }
};

}  // namespace velmora::automl::ovex::testing
