/*
 * Builds, copies, moves, queries and serialises the activation vectors of single samples and the
 * batches made of them. A vector holds its arrays in one of three ways: it allocated them, it
 * views them, or it shares a block with others; freeOwned tests _storage first and owns_data
 * second to decide what to release. Copies go through copyFrom and end with separate arrays, while
 * moves hand the pointers over and leave the source empty. The searches compare positions and turn
 * the chosen position into a neuron id at the end. load must read fields in exactly the order save
 * writes them.
 */
#include <velmora/core/TovelVector.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/RowArithmetic.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>

namespace velmora {

TovelVector::TovelVector(uint32_t* an, float* a, float* g, uint32_t len)
    : active_neurons(an),
      activations(a),
      gradients(g),
      len(len),
      owns_data(false) {}

TovelVector::TovelVector(uint32_t len, bool is_dense, bool has_gradients)
    : len(len), owns_data(true) {
  // A failed allocation must not leak the arrays already made: the
  // destructor does not run for a constructor that throws.
  std::unique_ptr<float[]> a(new float[len]);
  // A null id array is what marks a non-empty vector as dense, so a dense vector must not be given
  // one.
  std::unique_ptr<uint32_t[]> ids(is_dense ? nullptr : new uint32_t[len]);
  std::unique_ptr<float[]> g(has_gradients ? new float[len] : nullptr);
  // Handing over cannot throw and starts only after the last allocation, so either the members
  // receive every array or the unique_ptrs free what was made.
  activations = a.release();
  active_neurons = ids.release();
  gradients = g.release();
}

// The view constructor leaves owns_data false and it is then raised by hand. freeOwned looks at
// _storage before that flag, so arrays inside the block are not passed to delete[]; this relies on
// storage being non-null. Such a vector starts without gradients.
TovelVector TovelVector::inSharedStorage(std::shared_ptr<const void> storage,
                                         uint32_t* an, float* a, uint32_t len) {
  TovelVector v(an, a, nullptr, len);
  v.owns_data = true;
  v._storage = std::move(storage);
  return v;
}

TovelVector TovelVector::singleElementSparseVector(uint32_t id,
                                                   float activation) {
  TovelVector v(1, /* is_dense= */ false, /* has_gradients= */ false);
  v.active_neurons[0] = id;
  v.activations[0] = activation;
  return v;
}

TovelVector TovelVector::makeSparseVector(const std::vector<uint32_t>& indices,
                                          const std::vector<float>& values) {
  if (indices.size() != values.size()) {
    throw std::invalid_argument(
        "Sparse vector indices and values must have the same length.");
  }
  TovelVector v(static_cast<uint32_t>(indices.size()), false, false);
  std::copy(indices.begin(), indices.end(), v.active_neurons);
  std::copy(values.begin(), values.end(), v.activations);
  return v;
}

TovelVector TovelVector::makeDenseVector(const std::vector<float>& values) {
  TovelVector v(static_cast<uint32_t>(values.size()), true, false);
  std::copy(values.begin(), values.end(), v.activations);
  return v;
}

TovelVector TovelVector::makeSparseVectorWithGradients(
    const std::vector<uint32_t>& indices, const std::vector<float>& values) {
  TovelVector v = makeSparseVector(indices, values);
  // The empty parentheses zero the array, so gradients can be accumulated from the start.
  // makeSparseVector leaves gradients null, so this assignment drops no earlier array.
  v.gradients = new float[v.len]();
  return v;
}

TovelVector TovelVector::makeDenseVectorWithGradients(
    const std::vector<float>& values) {
  TovelVector v = makeDenseVector(values);
  v.gradients = new float[v.len]();
  return v;
}

TovelVector TovelVector::fromIdActivationPairs(
    const std::vector<std::pair<uint32_t, float>>& pairs) {
  TovelVector v(static_cast<uint32_t>(pairs.size()), false, false);
  for (size_t i = 0; i < pairs.size(); i++) {
    v.active_neurons[i] = pairs[i].first;
    v.activations[i] = pairs[i].second;
  }
  return v;
}

// Leaves an empty vector but does not touch owns_data, so whoever installs new arrays afterwards
// must set the flag too, as load and move assignment do. Nulling the pointers makes a second call
// do nothing.
void TovelVector::freeOwned() {
  // Arrays in a shared block are not allocations of their own, so only the reference is dropped;
  // the block goes when its last holder does.
  if (_storage) {
    _storage.reset();
  } else if (owns_data) {
    delete[] active_neurons;
    delete[] activations;
    delete[] gradients;
  }
  active_neurons = nullptr;
  activations = nullptr;
  gradients = nullptr;
  len = 0;
}

// Expects a vector that holds nothing yet: the pointers are overwritten without being freed and
// _storage is left alone. Every allocation comes before the first member changes. Ids and
// gradients are copied only where the source has them, and the result owns its arrays even when
// the source is a view or sits in shared storage.
void TovelVector::copyFrom(const TovelVector& other) {
  uint32_t n = other.len;
  std::unique_ptr<float[]> a(new float[n]);
  std::copy(other.activations, other.activations + n, a.get());
  std::unique_ptr<uint32_t[]> ids;
  if (other.active_neurons != nullptr) {
    ids.reset(new uint32_t[n]);
    std::copy(other.active_neurons, other.active_neurons + n, ids.get());
  }
  std::unique_ptr<float[]> g;
  if (other.gradients != nullptr) {
    g.reset(new float[n]);
    std::copy(other.gradients, other.gradients + n, g.get());
  }
  len = n;
  owns_data = true;
  activations = a.release();
  active_neurons = ids.release();
  gradients = g.release();
}

TovelVector::TovelVector(const TovelVector& other) { copyFrom(other); }

TovelVector::TovelVector(TovelVector&& other) noexcept
    : active_neurons(other.active_neurons),
      activations(other.activations),
      gradients(other.gradients),
      len(other.len),
      owns_data(other.owns_data),
      _storage(std::move(other._storage)) {
  // The source keeps its owns_data flag, which does no harm because delete[] on a null pointer
  // does nothing.
  other.active_neurons = nullptr;
  other.activations = nullptr;
  other.gradients = nullptr;
  other.len = 0;
}

TovelVector& TovelVector::operator=(const TovelVector& other) {
  if (this != &other) {
    // Copy first, so a failed allocation leaves the target as it was.
    TovelVector copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Replaces the target's pointers instead of writing through them: assigning to a view points it at
// other arrays and leaves the values it used to view unchanged.
TovelVector& TovelVector::operator=(TovelVector&& other) noexcept {
  // Without this test a self-move would free the arrays and then keep only null pointers.
  if (this != &other) {
    freeOwned();
    active_neurons = other.active_neurons;
    activations = other.activations;
    gradients = other.gradients;
    len = other.len;
    owns_data = other.owns_data;
    _storage = std::move(other._storage);
    other.active_neurons = nullptr;
    other.activations = nullptr;
    other.gradients = nullptr;
    other.len = 0;
  }
  return *this;
}

FoundActiveNeuron TovelVector::findActiveNeuronChecked(uint32_t id) const {
  if (isDense()) {
    if (id >= len) {
      return {std::nullopt, 0.0f};
    }
    return findActiveNeuron<true>(id);
  }
  // An empty vector does not count as dense, so it arrives here, scans no entries and reports the
  // id as absent.
  return findActiveNeuron<false>(id);
}

void TovelVector::checkScoresFinite() const {
  if (!allFinite(activations, len)) {
    throw std::invalid_argument(
        "Cannot choose from scores that are not finite (NaN or infinite): "
        "the input holds values that are not finite, or the model's "
        "parameters no longer give finite outputs and it must be loaded from "
        "a save or built anew.");
  }
}

// The comparison is strict, so the first of several equal maxima wins: activations {0.2, 0.9, 0.9}
// give position 1, which is the answer itself when dense and active_neurons[1] when sparse.
uint32_t TovelVector::getHighestActivationId() const {
  if (len == 0) {
    throw std::invalid_argument(
        "Cannot find the highest activation of an empty vector.");
  }
  // Comparisons with NaN are false, so a NaN at position 0 would otherwise keep its place as best
  // whatever follows.
  checkScoresFinite();
  uint32_t best = 0;
  for (uint32_t i = 1; i < len; i++) {
    if (activations[i] > activations[best]) {
      best = i;
    }
  }
  return activeNeuronAtIndex(best);
}

uint32_t TovelVector::getSecondHighestActivationId() const {
  if (len < 2) {
    throw std::invalid_argument(
        "The sparse output dimension should be at least 2 to call "
        "getSecondHighestActivationId.");
  }
  checkScoresFinite();
  float best = 1.17549435e-38f;  // smallest positive normal float
  float second = best;
  uint32_t bestPos = 0;
  uint32_t secondPos = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (activations[i] > best) {
      second = best;
      secondPos = bestPos;
      best = activations[i];
      bestPos = i;
    } else if (activations[i] > second) {
      second = activations[i];
      secondPos = i;
    }
  }
  return active_neurons != nullptr ? active_neurons[secondPos] : secondPos;
}

// Keeps the k best pairs seen so far with the weakest on top, so each new entry is compared with
// one pair only. Among equal activations the higher id wins: for k = 1 and dense {0.5, 0.5} the
// result is id 1. When k exceeds len, the queue ends with len pairs.
TopKActivationsQueue TovelVector::topKNeurons(uint32_t k) const {
  TopKActivationsQueue queue;
  // offer reads the top of the queue once it holds k pairs, so k = 0 must not get that far: the
  // queue would be empty.
  if (k == 0) {
    return queue;
  }
  checkScoresFinite();
  auto offer = [&](uint32_t i) {
    ValueIndexPair pair(activations[i], activeNeuronAtIndex(i));
    if (queue.size() < k) {
      queue.push(pair);
    } else if (pair.first > queue.top().first ||
               (pair.first == queue.top().first &&
                pair.second > queue.top().second)) {
      queue.pop();
      queue.push(pair);
    }
  };
  uint32_t i = 0;
  if (isDense()) {
    // Once the queue is full, a block below its smallest activation holds
    // nothing that could enter.
    constexpr uint32_t kBlock = 16;
    for (; i + kBlock <= len; i += kBlock) {
      // The size test comes first because a queue that is not yet full takes every entry, however
      // small, and may have no top to read.
      if (queue.size() == k && allBelow(activations + i, queue.top().first)) {
        continue;
      }
      for (uint32_t j = i; j < i + kBlock; j++) {
        offer(j);
      }
    }
  }
  // Takes a sparse vector from its start, and for a dense one the entries left after the last full
  // block: with len = 40, two blocks cover 0 to 31 and this loop offers 32 to 39.
  for (; i < len; i++) {
    offer(i);
  }
  return queue;
}

// The queue gives up its smallest pair first, so the result ascends and the best pair is last.
std::vector<ValueIndexPair> TovelVector::topKNeuronsSorted(uint32_t k) const {
  auto queue = topKNeurons(k);
  std::vector<ValueIndexPair> out;
  out.reserve(queue.size());
  while (!queue.empty()) {
    out.push_back(queue.top());
    queue.pop();
  }
  return out;
}

// Pairs come in storage order, unsorted.
std::vector<ValueIndexPair> TovelVector::activationIdPairs() const {
  checkScoresFinite();
  std::vector<ValueIndexPair> out;
  out.reserve(len);
  for (uint32_t i = 0; i < len; i++) {
    out.emplace_back(activations[i], activeNeuronAtIndex(i));
  }
  return out;
}

// Sorts positions by falling activation and takes ids until one drops below the threshold, which
// itself still qualifies. For {0.1, 0.8, 0.5} and threshold 0.5, the order is 1, 2, 0 and a dense
// vector yields ids 1 and 2. The stable sort keeps equal activations in storage order, so the cut
// at max_count is repeatable.
std::vector<uint32_t> TovelVector::neuronIdsAboveThreshold(
    float threshold, bool return_at_least_one, uint32_t max_count) const {
  std::vector<uint32_t> order(len);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
    return activations[a] > activations[b];
  });
  std::vector<uint32_t> ids;
  for (uint32_t pos : order) {
    if (!(activations[pos] >= threshold)) {
      break;
    }
    if (ids.size() >= max_count) {
      return ids;
    }
    ids.push_back(activeNeuronAtIndex(pos));
  }
  // Nothing reached the threshold, so the strongest entry stands in for the answer; an empty
  // vector still gives no ids.
  if (ids.empty() && return_at_least_one && !order.empty()) {
    ids.push_back(activeNeuronAtIndex(order.front()));
  }
  return ids;
}

// The result neither owns the arrays nor holds a reference to shared storage, so it must not
// outlive whatever keeps them. With len = 12 and chunk_size = 4, chunk 2 spans entries 8 to 11,
// and chunk 3 would end at 16 and is refused.
TovelVector TovelVector::viewChunk(size_t chunk_idx, size_t chunk_size) const {
  uint64_t end;
  // The end is computed with overflow checks because a wrapped product could come out below len
  // and pass the range test.
  bool overflow =
      __builtin_add_overflow(static_cast<uint64_t>(chunk_idx), 1, &end) ||
      __builtin_mul_overflow(end, static_cast<uint64_t>(chunk_size), &end);
  if (overflow || end > len) {
    throw std::invalid_argument(
        "Cannot access chunk " + std::to_string(chunk_idx) +
        " with chunk size " + std::to_string(chunk_size) +
        " in vector of length " + std::to_string(len) + ".");
  }
  // Cannot overflow: it is no larger than the end already checked against len.
  size_t start = chunk_idx * chunk_size;
  return TovelVector(
      active_neurons == nullptr ? nullptr : active_neurons + start,
      activations + start, gradients == nullptr ? nullptr : gradients + start,
      static_cast<uint32_t>(chunk_size));
}

void TovelVector::zeroGradients() {
  if (gradients != nullptr && len > 0) {
    std::fill(gradients, gradients + len, 0.0f);
  }
}

void TovelVector::sortByNeuronId() {
  if (active_neurons == nullptr || len < 2) {
    return;
  }
  // Sorting an order of positions lets ids, activations and gradients follow one permutation. Ids
  // {7, 2, 7} with activations {0.3, 0.5, 0.1} give order {1, 2, 0}, hence ids {2, 7, 7} and
  // activations {0.5, 0.1, 0.3}.
  std::vector<uint32_t> order(len);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
    if (active_neurons[a] != active_neurons[b]) {
      return active_neurons[a] < active_neurons[b];
    }
    return activations[a] < activations[b];
  });
  std::vector<uint32_t> ids(len);
  std::vector<float> acts(len);
  std::vector<float> grads(gradients != nullptr ? len : 0);
  for (uint32_t i = 0; i < len; i++) {
    ids[i] = active_neurons[order[i]];
    acts[i] = activations[order[i]];
    if (gradients != nullptr) {
      grads[i] = gradients[order[i]];
    }
  }
  // The sorted values are written back into the same arrays, so a view sorts the storage it looks
  // at.
  std::copy(ids.begin(), ids.end(), active_neurons);
  std::copy(acts.begin(), acts.end(), activations);
  if (gradients != nullptr) {
    std::copy(grads.begin(), grads.end(), gradients);
  }
}

std::string TovelVector::toString() const {
  std::ostringstream out;
  out << *this;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const TovelVector& v) {
  out << "[";
  for (uint32_t i = 0; i < v.len; i++) {
    if (i > 0) {
      out << ", ";
    }
    if (v.isDense()) {
      out << v.activations[i];
    } else {
      out << "(" << v.active_neurons[i] << ", " << v.activations[i] << ")";
    }
  }
  out << "]";
  return out;
}

template <class Archive>
void TovelVector::save(Archive& archive) const {
  // With no entries there is no dense form to tell apart, so an empty vector is recorded as
  // sparse.
  bool isSparse = active_neurons != nullptr || len == 0;
  bool hasGrads = gradients != nullptr;
  archive(len, static_cast<uint8_t>(isSparse), static_cast<uint8_t>(hasGrads));
  if (isSparse && len > 0) {
    archive(cereal::binary_data(active_neurons, sizeof(uint32_t) * len));
  }
  if (len > 0) {
    archive(cereal::binary_data(activations, sizeof(float) * len));
  }
  if (hasGrads && len > 0) {
    archive(cereal::binary_data(gradients, sizeof(float) * len));
  }
}

template <class Archive>
void TovelVector::load(Archive& archive) {
  // The old contents go before anything is read. The flag is then raised because this may have
  // been a view, and its false flag would keep the new arrays from being freed.
  freeOwned();
  owns_data = true;
  uint32_t n;
  uint8_t isSparse;
  uint8_t hasGrads;
  archive(n, isSparse, hasGrads);
  // Each stored array takes four bytes an entry; refuse a length the stream
  // cannot hold before allocating any of them.
  const uint64_t arrays = 1 + uint64_t{isSparse != 0} + uint64_t{hasGrads != 0};
  // A sparse vector with gradients has three arrays, so n = 10 calls for 120 bytes.
  archive.checkCount(n, 4 * arrays);
  len = n;
  // Each array is stored in its member as soon as it is allocated, so the destructor can free it
  // if a later read throws.
  activations = new float[len];
  if (isSparse) {
    active_neurons = new uint32_t[len];
    archive(cereal::binary_data(active_neurons, sizeof(uint32_t) * len));
  }
  archive(cereal::binary_data(activations, sizeof(float) * len));
  if (hasGrads) {
    gradients = new float[len];
    archive(cereal::binary_data(gradients, sizeof(float) * len));
  }
}

void TovelBatch::checkVectorIndex(size_t i) const {
  if (i >= _vectors.size()) {
    throw std::out_of_range("Invalid index " + std::to_string(i) +
                            " for a TovelBatch of " +
                            std::to_string(_vectors.size()) + " vectors.");
  }
}

// operator[] skips this check, so an index that comes from outside belongs here.
TovelVector& TovelBatch::get(size_t i) {
  checkVectorIndex(i);
  return _vectors[i];
}

const TovelVector& TovelBatch::get(size_t i) const {
  checkVectorIndex(i);
  return _vectors[i];
}

template <class Archive>
void TovelBatch::save(Archive& archive) const {
  archive(
      cereal::make_size_tag(static_cast<cereal::size_type>(_vectors.size())));
  for (const auto& v : _vectors) {
    v.save(archive);
  }
}

template <class Archive>
void TovelBatch::load(Archive& archive) {
  // A stored vector takes at least six bytes (length and two flags).
  const uint64_t n = archive.readCount(6);
  ar::readElements(archive, _vectors, n,
                   [&](TovelVector& v) { v.load(archive); });
}

}  // namespace velmora

// The save and load templates are defined in this source, so other sources can link against them
// only for the archive types instantiated here.
VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::TovelVector)
VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::TovelBatch)
