#pragma once

#include <velmora/core/Model.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::mach {

class MachRetriever;

// The settings of a MACH retriever: a plain value whose setters each change
// one field and return the configuration. Nothing is checked until `build`.
struct MachConfig {
  MachConfig textCol(std::string col);
  MachConfig idCol(std::string col);
  MachConfig tokenizer(std::string name);
  MachConfig contextualEncoding(std::string name);
  MachConfig lowercase(bool flag = true);
  MachConfig textFeatureDim(uint64_t dim);
  MachConfig embDim(uint64_t dim);
  MachConfig nBuckets(uint64_t n);
  MachConfig embBias(bool flag = true);
  MachConfig outputBias(bool flag = true);
  MachConfig embActivation(std::string activation);
  MachConfig outputActivation(std::string activation);
  MachConfig nHashes(uint64_t n);
  MachConfig machSamplingThreshold(float threshold);
  MachConfig numBucketsToEval(uint64_t n);
  MachConfig machMemoryParams(uint64_t max_ids, uint64_t max_samples_per_id);
  MachConfig freezeHashTablesEpoch(uint32_t epoch);

  // A new retriever that shares nothing with earlier ones.
  std::shared_ptr<MachRetriever> build() const;

  // Input, embedding, output layer over the buckets, one cross-entropy loss
  // and a second label input that carries document ids for the metrics.
  tovel::ModelPtr buildModel() const;

  // Refuses widths of 0 or past 32 bits, naming the setting.
  void checkWidths() const;

  // Softmax when the activation, lower-cased, is exactly "softmax".
  bool softmaxOutput() const;

  std::optional<std::string> text_col;
  std::optional<std::string> id_col;
  std::string tokenizer_name = "char-4";
  std::string contextual_encoding = "local";
  bool lowercase_text = true;
  uint64_t text_feature_dim = 100000;
  uint64_t emb_dim = 512;
  uint64_t n_buckets = 50000;
  bool emb_bias = false;
  bool output_bias = false;
  std::string emb_activation = "relu";
  std::string output_activation = "softmax";
  uint64_t n_hashes = 7;
  float mach_sampling_threshold = 0.01f;
  uint64_t num_buckets_to_eval = 25;
  uint64_t max_memory_ids = 1000;
  uint64_t max_memory_samples_per_id = 10;
  std::optional<uint32_t> freeze_hash_tables_epoch = 1;
};

}  // namespace velmora::mach
