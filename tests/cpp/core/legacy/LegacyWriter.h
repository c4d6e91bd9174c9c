/*
 * Turns plain records that describe a model into the bytes of an archive held in memory. Factory
 * functions pair a registered type name with a closure that writes the body, and writeModel walks
 * inputs, outputs, labels, losses, ops and computation lists, running each closure when its record
 * is first reached. All of them append to one LeWriter, which holds the byte string and two id
 * tables, so the order of calls decides both the layout and the ids. An object met again becomes a
 * short back reference, which makes shared pointers in the records part of the format. Lengths and
 * sizes are written as given, without checking that they agree with each other.
 */
#pragma once

// Writes older (class version 5) saved models byte by byte: little-endian
// numbers, cereal's pointer and polymorphic-name ids, and each record field
// by field. It uses none of the library's writers, so a loader bug cannot
// hide behind a matching writer bug.

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmora::legacy {

// Names and objects are numbered separately, each from 1 in the order first met, with 0 left for
// null. Records that refer to each other must go through the same writer, because a second writer
// would start both numberings again.
class LeWriter {
 public:
  void u8(uint8_t v) { _bytes.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { raw(v); }
  void u64(uint64_t v) { raw(v); }
  void f32(float v) { raw(v); }
  // A 64-bit byte count and then the characters, with no terminator, so an empty string takes
  // eight bytes.
  void str(const std::string& s) {
    u64(s.size());
    _bytes += s;
  }
  void floats(const std::vector<float>& values) {
    u64(values.size());
    for (float v : values) {
      f32(v);
    }
  }

  // cereal's polymorphic head: a name id, with the top bit and the name at
  // the name's first occurrence.
  void polymorphicName(const std::string& name) {
    // Names are matched by content. If "A" is the first name, it gives 0x80000001, its length and
    // its text; a later "A" gives just 1, and a new "B" gives 0x80000002.
    auto found = _names.find(name);
    if (found != _names.end()) {
      u32(found->second);
      return;
    }
    // The id is taken before the map insertion, which changes the size it is computed from.
    uint32_t id = static_cast<uint32_t>(_names.size()) + 1;
    _names[name] = id;
    u32(id | kFirst);
    str(name);
  }

  // A 64-bit count followed by one whole byte per flag, not packed bits: three flags take 8 + 3 =
  // 11 bytes.
  void bits(const std::vector<bool>& values) {
    u64(values.size());
    for (bool v : values) {
      u8(v);
    }
  }

  // cereal's shared-pointer id; returns true when the record must follow.
  bool pointerId(const void* key) {
    // Objects are matched by address, and the map doesn't keep them alive. Each object must
    // outlive the writing, or a new one at a reused address would be taken for the old one. Null
    // is not special here and would receive an ordinary id, so callers write 0 for it themselves.
    auto found = _pointers.find(key);
    if (found != _pointers.end()) {
      u32(found->second);
      return false;
    }
    uint32_t id = static_cast<uint32_t>(_pointers.size()) + 1;
    // The object is registered before its record is written, so anything inside that record that
    // points back to it becomes a plain id instead of endless recursion.
    _pointers[key] = id;
    u32(id | kFirst);
    return true;
  }

  // A reference into the writer: it is valid only while the writer lives, and its content grows
  // with later writes.
  const std::string& bytes() const { return _bytes; }
  // The names and the number of objects met so far, for a writer that
  // goes on in the same archive.
  const std::map<std::string, uint32_t>& names() const { return _names; }
  // The next unseen object gets this number plus one as its id.
  size_t numPointers() const { return _pointers.size(); }

 private:
  // T must be trivially copyable and at most eight bytes, since the value passes through a
  // uint64_t. Copying with memcpy keeps a float's bit pattern, where a cast would convert its
  // value.
  template <typename T>
  void raw(T v) {
    char buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    // Little-endian regardless of the host.
    uint8_t out[sizeof(T)];
    uint64_t bits = 0;
    std::memcpy(&bits, buf, sizeof(T));
    for (size_t i = 0; i < sizeof(T); i++) {
      out[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    _bytes.append(reinterpret_cast<const char*>(out), sizeof(T));
  }

  // Set on an id when the name or object itself follows. Real ids must stay below this bit, and
  // name ids also below the 0x40000000 marker used for exact types.
  static constexpr uint32_t kFirst = 0x80000000u;
  std::string _bytes;
  std::map<std::string, uint32_t> _names;
  std::map<const void*, uint32_t> _pointers;
};

// A polymorphic record: registered type name and body.
struct Record {
  std::string type_name;
  // Runs when the record is first written, not when it is built. Vectors and strings captured by
  // value are fixed at construction, while changes made through a captured shared pointer before
  // writing still reach the bytes.
  std::function<void(LeWriter&)> body;
};
using RecordPtr = std::shared_ptr<Record>;

// A null record is a single zero word with no pointer id after it. Otherwise the name id comes
// every time, even for an object already written: a record first met as name 2 and object 5 is
// later written as the words 2 and 5.
inline void writePolymorphic(LeWriter& w, const RecordPtr& record) {
  if (!record) {
    w.u32(0);
    return;
  }
  w.polymorphicName(record->type_name);
  if (w.pointerId(record.get())) {
    record->body(w);
  }
}

// cereal's form for a polymorphic pointer whose declared type is the stored
// object's own type: marker 0x40000000 in place of a name id.
inline void writeExactPolymorphic(LeWriter& w, const RecordPtr& record) {
  // The record's type name is neither written nor entered in the name table, so a later
  // polymorphic write of the same type still spells the name out. The record must not be null, as
  // there is no branch for it here.
  w.u32(0x40000000u);
  if (w.pointerId(record.get())) {
    record->body(w);
  }
}

struct Comp;
using CompPtr = std::shared_ptr<Comp>;
// A node of the computation graph. Sharing one Comp between several input lists is what makes it a
// single node in the bytes; two equal but separate Comps are written as two.
struct Comp {
  RecordPtr op;
  std::vector<CompPtr> inputs;
  std::string name;
};

inline void writeComp(LeWriter& w, const CompPtr& comp) {
  if (!comp) {
    w.u32(0);  // cereal's null pointer
    return;
  }
  // The walk is depth first: a node's op and all its unseen inputs are written in full before its
  // own name. A node reached by a second path costs one 32-bit id.
  if (w.pointerId(comp.get())) {
    writePolymorphic(w, comp->op);
    w.u64(comp->inputs.size());
    for (const auto& input : comp->inputs) {
      writeComp(w, input);
    }
    w.str(comp->name);
  }
}

// The list itself is not a tracked object, so its count is written each time, even when every
// entry is just a back reference.
inline void writeCompList(LeWriter& w, const std::vector<CompPtr>& comps) {
  w.u64(comps.size());
  for (const auto& comp : comps) {
    writeComp(w, comp);
  }
}

// ---------------------------------------------------------------- records

inline RecordPtr inputOp(const std::string& name, uint32_t dim,
                         int64_t nonzeros = -1) {
  // A negative count means absent. With nonzeros = -1 the byte 1 ends the record; with 5 the byte
  // 0 is followed by the word 5. Zero counts as present.
  return std::make_shared<Record>(
      Record{"velmora::tovel::nn::ops::Input", [=](LeWriter& w) {
               w.str(name);
               w.u32(dim);
               w.u8(nonzeros < 0 ? 1 : 0);
               if (nonzeros >= 0) {
                 w.u32(static_cast<uint32_t>(nonzeros));
               }
             }});
}

// Each element takes four bytes but the count takes eight, as with the float arrays.
inline void writeU32s(LeWriter& w, const std::vector<uint32_t>& values) {
  w.u64(values.size());
  for (uint32_t v : values) {
    w.u32(v);
  }
}

// The eight leading numbers have no defaults, so a caller must set them or use aggregate
// initialization, which zeroes those left out.
struct DwtaRecord {
  uint32_t num_tables, range, hashes_per_table, num_hashes, input_dim, binsize,
      log_binsize, permutations;
  std::vector<uint32_t> bin_map, positions;
  uint32_t seed = 17;
};

inline RecordPtr dwtaHash(DwtaRecord d) {
  return std::make_shared<Record>(
      Record{"velmora::hashing::DWTAHashFunction", [=](LeWriter& w) {
               // The list fixes the order of these words in the record, so it must not be
               // rearranged.
               for (uint32_t v :
                    {d.num_tables, d.range, d.hashes_per_table, d.num_hashes,
                     d.input_dim, d.binsize, d.log_binsize, d.permutations}) {
                 w.u32(v);
               }
               writeU32s(w, d.bin_map);
               writeU32s(w, d.positions);
               w.u32(d.seed);
             }});
}

// The three sizes have no defaults here either, and are 64-bit, unlike the 32-bit numbers of
// DwtaRecord.
struct TableRecord {
  uint64_t num_tables, reservoir_size, range;
  std::vector<uint32_t> data, counters, gen_rand;
};

inline RecordPtr sampledTable(TableRecord t) {
  return std::make_shared<Record>(
      Record{"velmora::hashtable::SampledHashTable", [=](LeWriter& w) {
               w.u64(t.num_tables);
               w.u64(t.reservoir_size);
               w.u64(t.range);
               // The length of gen_rand goes out twice: here as a field of its own, and again as
               // the count in front of the array.
               w.u64(t.gen_rand.size());  // max_rand
               writeU32s(w, t.data);
               writeU32s(w, t.counters);
               writeU32s(w, t.gen_rand);
             }});
}

// The hash function may be null, which gives a zero word, but the table must be set because it is
// written in the exact form.
inline RecordPtr lshIndex(RecordPtr hash_fn, RecordPtr table,
                          std::vector<uint32_t> rand_neurons,
                          bool insert_labels = false) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::nn::LshIndex", [=](LeWriter& w) {
               writePolymorphic(w, hash_fn);
               // Declared as the sampled table itself.
               writeExactPolymorphic(w, table);
               writeU32s(w, rand_neurons);
               w.u8(insert_labels);
             }});
}

// The two arrays carry their own counts, so they may differ in length.
struct LegacyState {
  std::vector<float> momentum;
  std::vector<float> velocity;
};

// Plain data with no link between the sizes and the arrays: a caller that wants a consistent layer
// must fill weights and biases to match dim and input_dim.
struct LayerRecord {
  uint64_t dim = 0;
  uint64_t input_dim = 0;
  uint64_t sparse_dim = 0;
  float sparsity = 1.0f;
  uint32_t activation = 0;
  std::vector<float> weights;
  std::vector<float> biases;
  RecordPtr neuron_index;  // null for a dense layer
  bool index_frozen = false;
  bool disable_sparse_updates = false;
  bool use_bias = true;
  // Present means field 11 is set; a state may still be marked absent.
  bool serialize_optimizer = false;
  std::shared_ptr<LegacyState> weight_state;
  std::shared_ptr<LegacyState> bias_state;
};

// The leading byte marks absence, so a null state is the single byte 1. A state with two momentum
// and two velocity values takes 1 + 3 * (8 + 8) = 49 bytes, as the middle array copies the
// momentum length.
inline void writeState(LeWriter& w, const std::shared_ptr<LegacyState>& s) {
  w.u8(s ? 0 : 1);
  if (s) {
    w.floats(s->momentum);
    w.floats(std::vector<float>(s->momentum.size(), 7.0f));  // unused array
    w.floats(s->velocity);
  }
}

inline void writeLayer(LeWriter& w, const LayerRecord& l) {
  w.u64(l.dim);
  w.u64(l.input_dim);
  w.u64(l.sparse_dim);
  w.f32(l.sparsity);
  w.u32(l.activation);
  w.floats(l.weights);
  w.floats(l.biases);
  // A null index is still written, as one zero word, so the fields after it keep their place.
  writePolymorphic(w, l.neuron_index);
  w.u8(l.index_frozen);
  w.u8(l.disable_sparse_updates);
  // This flag goes before use_bias, although the struct declares them the other way round, and the
  // states it announces come only after use_bias.
  w.u8(l.serialize_optimizer);
  w.u8(l.use_bias);
  if (l.serialize_optimizer) {
    writeState(w, l.weight_state);
    writeState(w, l.bias_state);
  }
}

// Written as 32-bit words; PatchCounters holds the same four counters in 64 bits, so the two can't
// be swapped.
struct FcCounters {
  uint32_t rebuild = 4;
  uint32_t reconstruct = 100;
  uint32_t since_rebuild = 0;
  uint32_t since_reconstruct = 0;
};

// The layer is a tracked pointer without a type name. Two ops given the same LayerRecord write it
// once, and the second holds only its id, but each op still writes its own name and counters.
inline RecordPtr fullyConnectedOp(const std::string& name,
                                  std::shared_ptr<LayerRecord> layer,
                                  FcCounters counters = {}) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::nn::ops::FullyConnected", [=](LeWriter& w) {
               w.str(name);
               if (!layer) {
                 w.u32(0);
               } else if (w.pointerId(layer.get())) {
                 writeLayer(w, *layer);
               }
               w.u32(counters.rebuild);
               w.u32(counters.reconstruct);
               w.u32(counters.since_rebuild);
               w.u32(counters.since_reconstruct);
             }});
}

// No flag guards the states here, so both are always written, and with the default null arguments
// each is the byte 1.
inline RecordPtr layerNormOp(
    const std::string& name, std::vector<float> gamma, std::vector<float> beta,
    std::shared_ptr<LegacyState> gamma_state = nullptr,
    std::shared_ptr<LegacyState> beta_state = nullptr) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::nn::ops::LayerNorm", [=](LeWriter& w) {
               w.str(name);
               w.floats(gamma);
               w.floats(beta);
               writeState(w, gamma_state);
               writeState(w, beta_state);
             }});
}

// ------------------------------------------------------------- embeddings

struct EmbeddingRecord {
  uint64_t dim = 0;
  uint64_t input_dim = 0;
  bool use_bias = true;
  uint32_t activation = 0;
  std::vector<float> embeddings;
  std::vector<float> biases;
  bool disable_sparse_updates = false;
  bool serialize_optimizer = false;
  std::shared_ptr<LegacyState> embedding_state;
  std::shared_ptr<LegacyState> bias_state;
  std::vector<bool> touched_rows;
};

// The embedding record must not be null, since the closure dereferences it unchecked.
inline RecordPtr embeddingOp(const std::string& name,
                             std::shared_ptr<EmbeddingRecord> e) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::nn::ops::Embedding", [=](LeWriter& w) {
               w.str(name);
               w.u64(e->dim);
               w.u64(e->input_dim);
               w.u8(e->use_bias);
               w.u32(e->activation);
               w.floats(e->embeddings);
               w.floats(e->biases);
               w.u8(e->disable_sparse_updates);
               w.u8(e->serialize_optimizer);
               // touched_rows belongs to the optimizer part and is dropped when the flag is off,
               // whatever it holds.
               if (e->serialize_optimizer) {
                 writeState(w, e->embedding_state);
                 writeState(w, e->bias_state);
                 w.bits(e->touched_rows);
               }
             }});
}

// The tables of the tabulation hash seeded with `seed`: eight tables of 256
// words from a 64-bit Mersenne twister.
inline std::vector<uint64_t> tabulationTables(uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> tables(8 * 256);
  for (auto& word : tables) {
    word = gen();
  }
  return tables;
}

using Block = std::shared_ptr<std::vector<float>>;

// The seed and the tables are independent fields; a caller that wants them to agree fills tables
// with tabulationTables(seed).
struct EmbeddingLayerRecord {
  uint64_t num_lookups = 0;
  uint64_t lookup_size = 0;
  uint64_t total_dim = 0;
  uint64_t log_block_size = 0;
  uint64_t chunk_size = 1;
  uint32_t reduction = 0;  // 0 sum, 1 concatenation, 2 average
  std::optional<uint64_t> tokens_per_input;
  uint64_t block_size = 0;
  uint32_t seed = 0;
  std::vector<uint64_t> tables;
  Block block;  // a tracked pointer: layers holding one block share it
  // Written as the block's pointer id in place of the block, to refer to an
  // object of another class written earlier.
  const void* block_alias = nullptr;
  std::vector<bool> touched_chunks;
  bool disable_sparse_updates = false;
  bool serialize_optimizer = false;
  std::shared_ptr<LegacyState> state;
};

inline void writeEmbeddingLayer(LeWriter& w, const EmbeddingLayerRecord& l) {
  w.u64(l.num_lookups);
  w.u64(l.lookup_size);
  w.u64(l.total_dim);
  w.u64(l.log_block_size);
  w.u64(l.chunk_size);
  w.u32(l.reduction);
  // The optional's byte means absent when 1, the reverse of the owned-pointer byte in robezOp.
  w.u8(l.tokens_per_input ? 0 : 1);
  if (l.tokens_per_input) {
    w.u64(*l.tokens_per_input);
  }
  w.u64(l.block_size);
  w.u32(l.seed);
  // No count precedes these words, unlike the other arrays, so a wrong length shifts every later
  // field. The full set of 8 * 256 words takes 16384 bytes.
  for (uint64_t word : l.tables) {
    w.u64(word);
  }
  // The alias wins over block. The object must already have been written through this writer: the
  // return value is ignored, so an unseen address would be announced as new with no record after
  // it.
  if (l.block_alias) {
    w.pointerId(l.block_alias);
  } else if (!l.block) {
    w.u32(0);
  } else if (w.pointerId(l.block.get())) {
    w.floats(*l.block);
  }
  // Written whether or not the optimizer state is, unlike touched_rows in embeddingOp.
  w.bits(l.touched_chunks);
  w.u8(l.disable_sparse_updates);
  w.u8(l.serialize_optimizer);
  if (l.serialize_optimizer) {
    writeState(w, l.state);
  }
}

inline RecordPtr robezOp(const std::string& name,
                         std::shared_ptr<EmbeddingLayerRecord> layer) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::nn::ops::RobeZ", [=](LeWriter& w) {
               w.str(name);
               // An owned pointer has no id, so a layer passed to two ops is written in full both
               // times. Only its block, which is tracked, is shared between them.
               w.u8(layer ? 1 : 0);  // an exclusively owned pointer
               if (layer) {
                 writeEmbeddingLayer(w, *layer);
               }
             }});
}

// --------------------------------------------------------------- graph ops

inline RecordPtr concatenateOp(const std::string& name,
                               std::vector<uint32_t> dims,
                               std::vector<uint32_t> offsets) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::nn::ops::Concatenate", [=](LeWriter& w) {
               w.str(name);
               writeU32s(w, dims);
               writeU32s(w, offsets);
             }});
}

// The registered name is that of the template instance, so it must match the spelling character
// for character.
inline RecordPtr reluOp(const std::string& name, uint32_t dim) {
  return std::make_shared<Record>(Record{
      "velmora::tovel::Activation<velmora::tovel::ReluImpl>", [=](LeWriter& w) {
        w.str(name);
        w.u32(dim);
      }});
}

inline RecordPtr tanhOp(const std::string& name, uint32_t dim) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::nn::ops::Tanh", [=](LeWriter& w) {
               w.str(name);
               w.u32(dim);
             }});
}

// The name is the whole body, as the op has no fields of its own here.
inline RecordPtr dotProductOp(const std::string& name) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::DotProduct", [=](LeWriter& w) { w.str(name); }});
}

inline RecordPtr cosineSimilarityOp(const std::string& name) {
  return std::make_shared<Record>(Record{"velmora::tovel::CosineSimilarity",
                                         [=](LeWriter& w) { w.str(name); }});
}

// The last two defaults are 1 and 3, not zero, so the two counters can be told apart after
// loading.
struct PatchCounters {
  uint64_t rebuild = 4;
  uint64_t reconstruct = 100;
  uint64_t since_rebuild = 1;
  uint64_t since_reconstruct = 3;
};

inline RecordPtr patchEmbeddingOp(const std::string& name,
                                  std::shared_ptr<LayerRecord> kernel,
                                  uint64_t n_patches,
                                  PatchCounters counters = {}) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::PatchEmbedding", [=](LeWriter& w) {
               w.str(name);
               // The kernel is written inline with no pointer id, whereas fullyConnectedOp tracks
               // its layer. A kernel shared with another op is therefore repeated in full.
               w.u8(kernel ? 1 : 0);  // an exclusively owned pointer
               if (kernel) {
                 writeLayer(w, *kernel);
               }
               w.u64(n_patches);
               w.u64(counters.rebuild);
               w.u64(counters.reconstruct);
               w.u64(counters.since_rebuild);
               w.u64(counters.since_reconstruct);
             }});
}

inline RecordPtr patchSumOp(const std::string& name, uint64_t n_patches,
                            uint64_t patch_dim) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::PatchSum", [=](LeWriter& w) {
               w.str(name);
               w.u64(n_patches);
               w.u64(patch_dim);
             }});
}

// The state is ignored unless serialize_optimizer is set. With the flag set and no state, the
// record ends in two bytes of 1: the flag, then the absence mark.
inline RecordPtr weightedSumOp(const std::string& name, uint64_t n_chunks,
                               uint64_t chunk_size, std::vector<float> weights,
                               bool serialize_optimizer = false,
                               std::shared_ptr<LegacyState> state = nullptr) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::WeightedSum", [=](LeWriter& w) {
               w.str(name);
               w.u64(n_chunks);
               w.u64(chunk_size);
               w.floats(weights);
               w.u8(serialize_optimizer);
               if (serialize_optimizer) {
                 writeState(w, state);
               }
             }});
}

inline RecordPtr maxPoolOp(const std::string& name, uint64_t output_dim,
                           uint64_t window_size) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::MaxPool1D", [=](LeWriter& w) {
               w.str(name);
               w.u64(output_dim);
               w.u64(window_size);
             }});
}

// frac comes before output_dim in this record.
inline RecordPtr quantileMixingOp(const std::string& name, float frac,
                                  uint64_t output_dim, uint64_t window_size) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::QuantileMixing", [=](LeWriter& w) {
               w.str(name);
               w.f32(frac);
               w.u64(output_dim);
               w.u64(window_size);
             }});
}

// A kernel slot of a Switch: a fully connected op written under its own
// declared type (marker, no name), a null pointer, or, when `foreign`, a
// record of another type written under its registered name.
struct SwitchKernel {
  RecordPtr op;
  bool foreign = false;
};

inline RecordPtr switchOp(const std::string& name,
                          std::vector<SwitchKernel> kernels) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::Switch", [=](LeWriter& w) {
               w.str(name);
               w.u64(kernels.size());
               for (const auto& kernel : kernels) {
                 // The null test has to come first, since the exact form can't take a null record.
                 // Kernels {fully connected, null, foreign} give the count 3, the marker with its
                 // pointer id and body, a zero word, and then a name id with its pointer id and
                 // body.
                 if (!kernel.op) {
                   w.u32(0);
                 } else if (kernel.foreign) {
                   writePolymorphic(w, kernel.op);
                 } else {
                   writeExactPolymorphic(w, kernel.op);
                 }
               }
             }});
}

// The three losses: two comparative ones and the contrastive one.
inline RecordPtr comparativeLoss(const std::string& type, CompPtr output,
                                 CompPtr labels) {
  return std::make_shared<Record>(
      Record{"velmora::tovel::nn::loss::" + type, [=](LeWriter& w) {
               writeComp(w, output);
               writeComp(w, labels);
             }});
}

// Pass the same Comp objects that the model's lists hold; copies would be written as new nodes.
inline RecordPtr euclideanContrastive(CompPtr out1, CompPtr out2,
                                      CompPtr labels, float cutoff) {
  return std::make_shared<Record>(Record{
      "velmora::tovel::nn::loss::EuclideanContrastive", [=](LeWriter& w) {
        writeComp(w, out1);
        writeComp(w, out2);
        writeComp(w, labels);
        w.f32(cutoff);
      }});
}

// Only the graph lists link parts together. An op should be the same RecordPtr in ops and in its
// Comp, so that the bytes describe one object.
struct ModelRecord {
  uint32_t class_version = 5;
  std::string version = "0.7.3+abc";
  std::vector<CompPtr> inputs, outputs, labels;
  std::vector<RecordPtr> losses;
  std::vector<RecordPtr> ops;
  std::vector<CompPtr> order;
  // The allocation manager's computations; the order when not set.
  std::optional<std::vector<CompPtr>> allocation;
  uint32_t batch_size = 64;
  bool use_sparsity = true;
  uint32_t train_steps = 0;
  std::string uuid = "00112233aabbccdd";
  uint64_t total_training_samples = 0;
};

// The model's class version, version string and fields into an archive
// that may hold other records around them.
inline void writeModel(LeWriter& w, const ModelRecord& m) {
  w.u32(m.class_version);
  w.str(m.version);
  // Writing the outputs pulls in every node and op they reach, so the later lists mostly hold back
  // references. Reordering these calls would move the full records and change the ids.
  writeCompList(w, m.inputs);
  writeCompList(w, m.outputs);
  writeCompList(w, m.labels);
  w.u64(m.losses.size());
  for (const auto& loss : m.losses) {
    writePolymorphic(w, loss);
  }
  w.u64(m.ops.size());
  for (const auto& op : m.ops) {
    writePolymorphic(w, op);
  }
  writeCompList(w, m.order);
  // An unset allocation repeats the order list, whose nodes are all known by now, so each takes
  // four bytes. An allocation set to an empty vector is different: it writes a zero count.
  writeCompList(w, m.allocation ? *m.allocation : m.order);
  w.u32(m.batch_size);
  w.u8(m.use_sparsity);
  w.u32(m.train_steps);
  w.str(m.uuid);
  w.u64(m.total_training_samples);
}

// Starts with a fresh writer, so ids begin at 1. Addresses serve only as lookup keys and don't
// reach the output, so the same record gives the same bytes on each call.
inline std::string writeModel(const ModelRecord& m) {
  LeWriter w;
  writeModel(w, m);
  return w.bytes();
}

}  // namespace velmora::legacy
