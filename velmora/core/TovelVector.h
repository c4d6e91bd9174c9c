#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

namespace ar {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace ar

struct FoundActiveNeuron {
  std::optional<size_t> pos;
  float activation;
};

using ValueIndexPair = std::pair<float, uint32_t>;
// Top of the queue is the smallest kept pair.
using TopKActivationsQueue =
    std::priority_queue<ValueIndexPair, std::vector<ValueIndexPair>,
                        std::greater<ValueIndexPair>>;

// The activations of one sample at one point of a network: dense (position is
// the neuron id) or sparse (ids beside activations), optionally with
// gradients. Either owns its arrays or views arrays owned elsewhere.
class TovelVector {
 public:
  uint32_t* active_neurons = nullptr;
  float* activations = nullptr;
  float* gradients = nullptr;
  uint32_t len = 0;
  bool owns_data = true;

  TovelVector() = default;

  // A view over caller arrays; never frees them.
  TovelVector(uint32_t* an, float* a, float* g, uint32_t len);

  // An owning vector with uninitialised arrays.
  TovelVector(uint32_t len, bool is_dense, bool has_gradients);

  // A vector over arrays inside `storage`, which it and every vector moved
  // from it keep alive, so many vectors share one allocation; counts as
  // owning its data. A copy owns arrays of its own.
  static TovelVector inSharedStorage(std::shared_ptr<const void> storage,
                                     uint32_t* an, float* a, uint32_t len);

  static TovelVector singleElementSparseVector(uint32_t id, float activation);
  static TovelVector makeSparseVector(const std::vector<uint32_t>& indices,
                                      const std::vector<float>& values);
  static TovelVector makeDenseVector(const std::vector<float>& values);
  static TovelVector makeSparseVectorWithGradients(
      const std::vector<uint32_t>& indices, const std::vector<float>& values);
  static TovelVector makeDenseVectorWithGradients(
      const std::vector<float>& values);
  static TovelVector fromIdActivationPairs(
      const std::vector<std::pair<uint32_t, float>>& pairs);

  TovelVector(const TovelVector& other);
  TovelVector(TovelVector&& other) noexcept;
  TovelVector& operator=(const TovelVector& other);
  TovelVector& operator=(TovelVector&& other) noexcept;
  ~TovelVector() { freeOwned(); }

  TovelVector copy() const { return TovelVector(*this); }

  bool isDense() const { return active_neurons == nullptr && len != 0; }
  bool hasGradients() const { return gradients != nullptr; }

  template <bool DENSE>
  uint32_t activeNeuronAtIndex(size_t i) const {
    if constexpr (DENSE) {
      return static_cast<uint32_t>(i);
    } else {
      return active_neurons[i];
    }
  }
  uint32_t activeNeuronAtIndex(size_t i) const {
    return isDense() ? static_cast<uint32_t>(i) : active_neurons[i];
  }

  // The dense form needs id < len; the sparse form scans for the first entry.
  template <bool DENSE>
  FoundActiveNeuron findActiveNeuron(uint32_t id) const {
    if constexpr (DENSE) {
      return {static_cast<size_t>(id), activations[id]};
    } else {
      for (uint32_t i = 0; i < len; i++) {
        if (active_neurons[i] == id) {
          return {static_cast<size_t>(i), activations[i]};
        }
      }
      return {std::nullopt, 0.0f};
    }
  }
  // Chooses the form by the vector's kind; a dense id at or past the end
  // counts as absent (activation 0), so a caller's id never reads past it.
  FoundActiveNeuron findActiveNeuron(uint32_t id) const {
    return findActiveNeuronChecked(id);
  }

  // Dense lookup that treats ids at or past the end as absent.
  FoundActiveNeuron findActiveNeuronChecked(uint32_t id) const;

  // Choices from the activations as scores; each refuses scores that are
  // not finite (checkScoresFinite), since no choice from them is an answer.
  uint32_t getHighestActivationId() const;
  uint32_t getSecondHighestActivationId() const;
  TopKActivationsQueue topKNeurons(uint32_t k) const;
  std::vector<ValueIndexPair> topKNeuronsSorted(uint32_t k) const;
  std::vector<ValueIndexPair> activationIdPairs() const;
  // Throws std::invalid_argument unless every activation is finite.
  void checkScoresFinite() const;
  std::vector<uint32_t> neuronIdsAboveThreshold(float threshold,
                                                bool return_at_least_one,
                                                uint32_t max_count) const;

  TovelVector viewChunk(size_t chunk_idx, size_t chunk_size) const;

  void zeroGradients();

  // Sorts a sparse vector by id (ties by activation), moving gradients along.
  void sortByNeuronId();

  std::string toString() const;

  // The same fields in the binary and the portable binary archives.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void freeOwned();
  void copyFrom(const TovelVector& other);

  // Set for a vector in shared storage, whose arrays are not freed one by
  // one.
  std::shared_ptr<const void> _storage;
};

std::ostream& operator<<(std::ostream& out, const TovelVector& vector);

class TovelBatch {
 public:
  TovelBatch() = default;
  explicit TovelBatch(std::vector<TovelVector>&& vectors)
      : _vectors(std::move(vectors)) {}

  size_t batchSize() const { return _vectors.size(); }
  // The vector at an index; std::out_of_range past the end.
  TovelVector& get(size_t i);
  const TovelVector& get(size_t i) const;
  TovelVector& operator[](size_t i) { return _vectors[i]; }
  const TovelVector& operator[](size_t i) const { return _vectors[i]; }
  std::vector<TovelVector>::iterator begin() { return _vectors.begin(); }
  std::vector<TovelVector>::iterator end() { return _vectors.end(); }
  std::vector<TovelVector>::const_iterator begin() const {
    return _vectors.begin();
  }
  std::vector<TovelVector>::const_iterator end() const {
    return _vectors.end();
  }
  std::vector<TovelVector>& vectors() { return _vectors; }
  const std::vector<TovelVector>& vectors() const { return _vectors; }

  // The same fields in the binary and the portable binary archives.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  // Refuses an index past the last vector, naming it and the count.
  void checkVectorIndex(size_t i) const;

  std::vector<TovelVector> _vectors;
};

}  // namespace velmora
