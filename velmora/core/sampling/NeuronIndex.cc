/*
 * Supplies the defaults an index inherits when it neither defers label inserts nor shares work
 * between chunks, and rebuilds indexes from archives. The deferring and chunked forms both end in
 * the virtual query, so a subclass that overrides only query gets consistent results from all
 * three.
 */
#include <velmora/core/sampling/NeuronIndex.h>

#include <velmora/core/TovelVector.h>
#include <velmora/core/sampling/LshIndex.h>
#include <velmora/core/sampling/RandomSampler.h>

namespace velmora::tovel {

void NeuronIndex::queryDeferringInserts(const TovelVector& input,
                                        TovelVector& output,
                                        const TovelVector* labels,
                                        DeferredLabels& deferred) const {
  (void)deferred;
  query(input, output, labels);
}

void NeuronIndex::insertDeferred(const DeferredLabels* deferred,
                                 uint64_t count) {
  (void)deferred;
  (void)count;
}

void NeuronIndex::queryChunks(const TovelVector& input, TovelVector& output,
                              uint64_t count) const {
  // Keeps the divisions below from dividing by zero.
  if (count == 0) {
    return;
  }
  // An input of 12 and an output of 6 with count 3 give queries that read 4 values and write 2
  // ids.
  const uint64_t in_chunk = input.len / count;
  const uint64_t out_chunk = output.len / count;
  for (uint64_t i = 0; i < count; i++) {
    TovelVector out = output.viewChunk(i, out_chunk);
    query(input.viewChunk(i, in_chunk), out, nullptr);
  }
}

std::shared_ptr<NeuronIndex> NeuronIndex::fromArchive(
    const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "lsh_index") {
    return std::make_shared<LshIndex>(archive);
  }
  if (type == "random_sampler") {
    return std::make_shared<RandomSampler>(archive);
  }
  return nullptr;
}

}  // namespace velmora::tovel
