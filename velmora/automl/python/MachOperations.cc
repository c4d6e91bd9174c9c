/*
 * Reads a network's output as scores over buckets and uses the index to go from buckets to ids and
 * back. Labels given from Python pass through integerLabel before they reach the index, and the
 * check functions throw std::invalid_argument on bad arguments. The functions that work row by row
 * size their result first and let forEachRow fill one slot per row, so rows share no written
 * state. chooseBuckets goes the other way, from the top-bucket lists of samples to the buckets of
 * a new id.
 */
#include <velmora/automl/python/MachOperations.h>

#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/utils/BoundText.h>
#include <velmora/utils/OutputSink.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/Random.h>

#include <pybind11/numpy.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <regex>
#include <stdexcept>
#include <unordered_map>

namespace velmora::automl::ovex::mach {

uint32_t integerLabel(const Label& label) {
  if (const auto* id = std::get_if<uint32_t>(&label)) {
    // The file roads read labels below 2^32 - 1; one given here agrees.
    constexpr uint64_t kLabelDim = std::numeric_limits<uint32_t>::max();
    if (*id >= kLabelDim) {
      throw std::invalid_argument(
          "Invalid label " + std::to_string(*id) + ": the model takes " +
          dataset::numbers::tokenRangeText(kLabelDim) + " as labels.");
    }
    return *id;
  }
  // Text is refused even when it spells a number: the string "12" is not parsed, while the integer
  // 12 passes.
  throw std::invalid_argument(
      "Invalid label " + quotedText(std::get<std::string>(label)) +
      ": the model takes whole numbers as labels, not text.");
}

void forgetLabel(dataset::mach::MachIndex& index, const Label& label) {
  index.erase(integerLabel(label));
  // The count is read after the erase, so forgetting the last id sets off the warning. The call
  // still succeeds.
  if (index.numEntities() == 0) {
    writeErr(
        "Warning. Every learned class has been forgotten. The model will "
        "currently return nothing on calls to evaluate, predict, or "
        "predictBatch.\n");
  }
}

void checkResultCount(const char* name, uint64_t top_k, uint64_t least,
                      const dataset::mach::MachIndex& index) {
  checkTopK(name, top_k, least, index.numEntities(),
            "ids the model has learned");
}

std::vector<Prediction> decode(const tovel::Tensor& output,
                               const dataset::mach::MachIndex& index,
                               std::optional<uint32_t> top_k,
                               uint32_t default_top_k,
                               uint32_t num_buckets_to_eval) {
  // Only a top_k given by the caller is held against the index, and 0 passes. With 3 ids in the
  // index a top_k of 5 is refused, while a default_top_k of 5 goes through to index.decode
  // unchanged.
  if (top_k) {
    checkResultCount("top_k", *top_k, 0, index);
  }
  uint32_t k = top_k.value_or(default_top_k);
  std::vector<Prediction> predictions(output.batchSize());
  forEachRow(predictions.size(), /* serial_small= */ true, [&](size_t i) {
    predictions[i] = index.decode(output.getVector(i), k, num_buckets_to_eval);
  });
  return predictions;
}

std::vector<std::unordered_set<uint32_t>> classSets(
    const std::vector<std::vector<Label>>& classes, size_t rows) {
  // scoreClasses later pairs output row i with set i, so the counts must agree. Within a row
  // duplicates collapse: {4, 4, 9} becomes {4, 9}.
  if (classes.size() != rows) {
    throw std::invalid_argument(
        "Expected one list of classes per sample, but got " +
        std::to_string(classes.size()) + " lists for " + std::to_string(rows) +
        " samples.");
  }
  std::vector<std::unordered_set<uint32_t>> sets(classes.size());
  for (size_t i = 0; i < classes.size(); i++) {
    sets[i].reserve(classes[i].size());
    for (const auto& label : classes[i]) {
      sets[i].insert(integerLabel(label));
    }
  }
  return sets;
}

std::vector<Prediction> scoreClasses(
    const tovel::Tensor& output, const dataset::mach::MachIndex& index,
    const std::vector<std::unordered_set<uint32_t>>& classes,
    std::optional<uint32_t> top_k) {
  std::vector<Prediction> scores(output.batchSize());
  forEachRow(scores.size(), /* serial_small= */ true, [&](size_t i) {
    scores[i] = index.scoreEntities(output.getVector(i), classes.at(i), top_k);
  });
  return scores;
}

void refuseZeroHashes(std::optional<uint32_t> num_hashes) {
  if (num_hashes && *num_hashes == 0) {
    throw std::invalid_argument("num_hashes must be at least 1.");
  }
}

TopBuckets topKPairs(const TovelVector& row, uint32_t k) {
  // The sorted neurons arrive lowest activation first, so the reversal puts the best in front.
  // chooseBuckets counts on that order when it walks each list from the back.
  auto pairs = row.topKNeuronsSorted(k);
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

std::vector<std::vector<uint32_t>> topBuckets(
    const tovel::Tensor& output, const dataset::mach::MachIndex& index,
    uint32_t k, bool force_non_empty) {
  std::vector<std::vector<uint32_t>> buckets(output.batchSize());
  forEachRow(buckets.size(), /* serial_small= */ false, [&](size_t i) {
    const auto& row = output.getVector(i);
    TopBuckets pairs;
    if (force_non_empty) {
      pairs = index.topKNonEmptyBuckets(row, k);
      // Pairs compare by activation and then by bucket id, so (0.9, 7) comes before (0.9, 3), and
      // both before (0.4, 8). The activations are dropped below, which leaves the order as the
      // only trace of the ranking.
      std::sort(pairs.begin(), pairs.end(), std::greater<>());
    } else {
      pairs = topKPairs(row, k);
    }
    buckets[i].reserve(pairs.size());
    for (const auto& pair : pairs) buckets[i].push_back(pair.second);
  });
  return buckets;
}

void checkOneLabelPerRow(size_t labels, size_t rows) {
  if (labels != rows) {
    throw std::invalid_argument("Expected one label per sample, but got " +
                                std::to_string(labels) + " labels for " +
                                std::to_string(rows) + " samples.");
  }
}

std::vector<uint32_t> correctBuckets(
    const std::vector<std::vector<uint32_t>>& top,
    const std::vector<uint32_t>& labels,
    const dataset::mach::MachIndex& index) {
  std::vector<uint32_t> counts(labels.size());
  forEachRow(labels.size(), /* serial_small= */ false, [&](size_t i) {
    const auto& hashes = index.getHashes(labels[i]);
    const auto& row = top.at(i);
    uint32_t count = 0;
    // The set makes a bucket that the label holds twice count once: hashes {4, 4, 9} against a row
    // {4, 2} give 1, not 2.
    for (uint32_t bucket :
         std::unordered_set<uint32_t>(hashes.begin(), hashes.end())) {
      count += std::find(row.begin(), row.end(), bucket) != row.end();
    }
    counts[i] = count;
  });
  return counts;
}

py::object entityEmbedding(const tovel::ModelPtr& model,
                           const dataset::mach::MachIndex& index,
                           const Label& label) {
  // The label is resolved first, so text is refused before the network's shape is looked at.
  const auto hashes = index.getHashes(integerLabel(label));

  auto layer = singleFullyConnectedOutput(model);
  if (!layer) {
    throw std::invalid_argument(
        "This OVEX architecture currently doesn't support getting entity "
        "embeddings.");
  }

  size_t dim = layer->kernel()->inputDim();
  std::vector<float> sum(dim, 0.0f);
  for (uint32_t bucket : hashes) {
    auto weights = layer->kernel()->neuronWeights(bucket);
    // The loop below reads dim entries of each weight row, so a row of another length must stop
    // here.
    if (weights.size() != dim) {
      throw std::invalid_argument("Output dim mismatch.");
    }
    for (size_t j = 0; j < dim; j++) sum[j] += weights[j];
  }

  // Scaled by the embedding dimension, as the first generation did.
  py::array_t<float> array(static_cast<py::ssize_t>(dim));
  // The divisor is the dimension, not the number of buckets: with dim 4 and two buckets whose
  // weights at j are 1.0 and 3.0, the entry is 4.0 * 0.25 = 1.0.
  float scale = 1.0f / static_cast<float>(dim);
  for (size_t j = 0; j < dim; j++) array.mutable_data()[j] = sum[j] * scale;
  return std::move(array);
}

void checkDecodeParams(const dataset::mach::MachIndex& index,
                       uint32_t top_k_to_return,
                       uint32_t num_buckets_to_eval) {
  if (top_k_to_return == 0 || num_buckets_to_eval == 0) {
    throw std::invalid_argument("Params must not be 0.");
  }
  if (num_buckets_to_eval > index.outputRange()) {
    throw std::invalid_argument(
        "Cannot eval with num_buckets_to_eval greater than " +
        std::to_string(index.outputRange()) + ".");
  }
  checkResultCount("top_k_to_return", top_k_to_return, 1, index);
}

py::list predictionToPy(const Prediction& prediction) {
  py::list list;
  for (const auto& [id, score] : prediction) {
    list.append(py::make_tuple(id, score));
  }
  return list;
}

py::list predictionsToPy(const std::vector<Prediction>& predictions) {
  py::list list;
  for (const auto& prediction : predictions) {
    list.append(predictionToPy(prediction));
  }
  return list;
}

void warnAssociateMetrics(const std::vector<std::string>& names) {
  // The whole name has to match, so "loss" and "hash_precision@5" stay quiet while "precision@1"
  // and "val_loss" each bring a warning. Being static, the pattern is compiled once.
  static const std::regex unskewed("((hash_)|(loss)).*");
  for (const auto& name : names) {
    if (!std::regex_match(name, unskewed)) {
      writeErr(
          "Warning: using precision/recall with associate_train can cause "
          "skewed results since the association samples may not have a true "
          "label.\n");
    }
  }
}

void checkBucketsToSample(const dataset::mach::MachIndex& index, uint32_t k) {
  // With 4 hashes in an index of 100 buckets, k may run from 4 to 100.
  if (k < index.numHashes()) {
    throw std::invalid_argument(
        "Sampling from fewer buckets than num_hashes is not supported. If "
        "you'd like to introduce using fewer hashes, please reset the number "
        "of hashes for the index.");
  }
  if (index.outputRange() < k) {
    throw std::invalid_argument(
        "Cannot sample more buckets than there are in the index.");
  }
}

std::vector<uint32_t> chooseBuckets(
    const std::vector<TopBuckets>& sample_top_buckets,
    const dataset::mach::MachIndex& index, uint32_t k,
    uint32_t num_random_hashes, bool sort_random_hashes) {
  checkBucketsToSample(index, k);
  uint32_t h = index.numHashes();
  uint32_t buckets = index.outputRange();

  struct Candidate {
    uint32_t bucket;
    uint32_t frequency;
    float score;
  };
  std::unordered_map<uint32_t, Candidate> table;
  for (const auto& top : sample_top_buckets) {
    // Lowest first, so scores add up in the same order every time.
    for (auto it = top.rbegin(); it != top.rend(); ++it) {
      // Each list a bucket appears in gives it one vote and adds its activation: seen with 0.5 and
      // 0.25 it ends at frequency 2 and score 0.75.
      auto [entry, fresh] =
          table.try_emplace(it->second, Candidate{it->second, 0, 0.0f});
      entry->second.frequency++;
      entry->second.score += it->first;
    }
  }

  Mt19937 gen(randomEngineDraw());
  auto draw = [&] { return uniformInt(gen, 0, buckets - 1); };
  // Random buckets that are to be sorted enter the table as votes without a score. One that the
  // samples already named moves up by one vote, and a new one starts at frequency 1 and score 0.
  if (num_random_hashes > 0 && sort_random_hashes) {
    for (uint32_t i = 0; i < num_random_hashes; i++) {
      uint32_t bucket = draw();
      table.try_emplace(bucket, Candidate{bucket, 0, 0.0f})
          .first->second.frequency++;
    }
  }

  std::vector<Candidate> records;
  records.reserve(table.size());
  for (const auto& [bucket, candidate] : table) records.push_back(candidate);
  auto better = [](const Candidate& a, const Candidate& b) {
    // Votes outrank activations: frequency 2 with score 0.3 goes before frequency 1 with score
    // 0.9.
    if (a.frequency != b.frequency) return a.frequency > b.frequency;
    return a.score > b.score;
  };
  std::sort(records.begin(), records.end(), better);

  // Only the first k records are reordered, by how many entities their buckets already hold. With
  // h = 2, k = 3 and loads 5, 0, 1 for the ranked buckets A, B, C, the order becomes B, C, A, so B
  // and C are taken. Equal loads fall back to the ranking above.
  if (h < k) {
    size_t end = std::min<size_t>(k, records.size());
    std::vector<size_t> loads(end);
    for (size_t i = 0; i < end; i++) {
      loads[i] = index.entitiesInBucket(records[i].bucket).size();
    }
    std::vector<size_t> order(end);
    for (size_t i = 0; i < end; i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (loads[a] != loads[b]) return loads[a] < loads[b];
      return better(records[a], records[b]);
    });
    std::vector<Candidate> head;
    head.reserve(end);
    for (size_t i : order) head.push_back(records[i]);
    std::copy(head.begin(), head.end(), records.begin());
  }

  // This has to come before the subtraction below, which is unsigned and would wrap round to a
  // huge count.
  if (num_random_hashes > h) {
    throw std::invalid_argument(
        "num_random_hashes cannot be greater than num hashes.");
  }

  // With h = 4 and one random hash, sorted mode takes all 4 from the records, as the random bucket
  // already competed there. Otherwise 3 come from the records and one draw is appended after them.
  size_t take = sort_random_hashes ? h : h - num_random_hashes;
  if (records.size() < take) {
    throw std::invalid_argument(
        "Cannot choose buckets for a label without samples.");
  }
  std::vector<uint32_t> chosen;
  chosen.reserve(h);
  for (size_t i = 0; i < take; i++) chosen.push_back(records[i].bucket);
  if (!sort_random_hashes) {
    for (uint32_t i = 0; i < num_random_hashes; i++) chosen.push_back(draw());
  }
  return chosen;
}

}  // namespace velmora::automl::ovex::mach
