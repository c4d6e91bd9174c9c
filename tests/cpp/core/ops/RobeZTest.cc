/*
 * Tests an embedding layer that hashes each token to spans of one shared block, then the graph op
 * built on it. The layer tests run forward and backpropagate on hand-built vectors and compare the
 * results with spans read straight from the block. The op tests go through apply, check that a
 * duplicate works on the same block, and send an op through its archive and back. The backward
 * tests keep to one order: initOptimizer, forward, gradients written by hand, backpropagate,
 * updateParameters.
 */
#include "core/ops/OpTestHelpers.h"

#include <velmora/core/Adam.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/EmbeddingLayer.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>

#include <sstream>

namespace velmora::tovel {
namespace {

using testing::forwardOne;
using testing::reloaded;
using testing::tokenInput;

// The 10 is the log of the block size, so offsets stay below 1024. ShapeSeedAndHashing redraws the
// block from the default seed of 17, so the two must change together.
EmbeddingLayer layer(uint64_t lookups, uint64_t lookup_size,
                     const std::string& reduction,
                     std::optional<uint64_t> tokens = std::nullopt,
                     uint64_t chunk = 4, uint32_t seed = 17) {
  return EmbeddingLayer(
      EmbeddingLayerConfig(lookups, lookup_size, 10, chunk, reduction, tokens),
      seed);
}

// One sample's output of a layer for these tokens.
std::vector<float> embed(const EmbeddingLayer& l,
                         const std::vector<uint32_t>& ids,
                         std::vector<float> values = {}) {
  if (values.empty()) {
    values.assign(ids.size(), 1.0f);
  }
  TovelVector tokens = TovelVector::makeSparseVector(ids, values);
  // The output starts at 99 so that a slot the layer fails to write, or adds to without clearing
  // first, shows up in the comparison.
  TovelVector out = TovelVector::makeDenseVectorWithGradients(
      std::vector<float>(l.dim(), 99.0f));
  l.forward(tokens, out);
  return std::vector<float>(out.activations, out.activations + out.len);
}

// Lookup i of a token, read straight from the block.
std::vector<float> lookup(const EmbeddingLayer& l, uint32_t token, uint64_t i,
                          uint64_t size) {
  const float* start = l.embeddingBlock().data() + l.lookupOffset(token, i);
  return std::vector<float>(start, start + size);
}

TEST(EmbeddingLayer, ShapeSeedAndHashing) {
  // With 2^10 offsets and spans of 4, the block needs 1024 + 4 = 1028 entries so that a span
  // starting at the last offset, 1023, still fits. Chunks of 100 then round it up to 1100.
  auto a = layer(2, 4, "sum", std::nullopt, 100);
  EXPECT_EQ(a.embeddingBlockSize(), 1100u);  // 1028 rounded up to 11 chunks
  EXPECT_EQ(a.numChunks(), 11u);
  EXPECT_EQ(a.dim(), 8u);
  // concat gives each of the 5 tokens its own 2 * 3 slots, hence 30; sum would stay at 6 for any
  // number of tokens.
  EXPECT_EQ(layer(2, 3, "concat", 5).dim(), 30u);

  // Two layers from one seed start identical and hash identically.
  auto b = layer(2, 4, "sum", std::nullopt, 100);
  EXPECT_EQ(a.embeddingBlock(), b.embeddingBlock());
  EXPECT_EQ(a.lookupOffset(77, 1), b.lookupOffset(77, 1));
  // The block is the polar-method draw of the hash seed, scaled by 0.01.
  std::vector<float> expected(a.embeddingBlockSize());
  fillNormal(expected, 17, 0.0f, 0.01f);
  EXPECT_EQ(a.embeddingBlock(), expected);
  for (uint32_t t = 0; t < 200; t++) {
    EXPECT_LT(a.lookupOffset(t, 0), 1024u);
  }
}

TEST(EmbeddingLayer, Reductions) {
  auto sum = layer(2, 3, "sum");
  // Lookups sit side by side and sum adds across tokens, so one token's output is its lookup 0
  // followed by its lookup 1.
  std::vector<float> expected = lookup(sum, 5, 0, 3);
  auto second = lookup(sum, 5, 1, 3);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(embed(sum, {5}), expected);
  // Token values do not matter.
  EXPECT_EQ(embed(sum, {5}, {3.5f}), expected);
  EXPECT_EQ(embed(sum, {}), std::vector<float>(6, 0.0f));

  auto avg = layer(2, 3, "avg");
  // A repeated token counts twice in both the total and the divisor: (v + v) / 2 is exactly v, so
  // the exact comparison holds.
  EXPECT_EQ(embed(avg, {5, 5}), embed(avg, {5}));
  auto both = embed(sum, {5, 9, 11});
  auto mean = embed(avg, {5, 9, 11});
  for (size_t k = 0; k < 6; k++) {
    EXPECT_FLOAT_EQ(mean[k], both[k] / 3.0f);
  }
  // No tokens averages to zeros, not NaN.
  EXPECT_EQ(embed(avg, {}), std::vector<float>(6, 0.0f));

  auto concat = layer(2, 3, "concat", 2);
  auto out = embed(concat, {5, 9});
  ASSERT_EQ(out.size(), 12u);
  // The second token's slots start at 1 * 2 * 3 = 6: its lookup 0 fills 6 to 8 and its lookup 1
  // fills 9 to 11.
  EXPECT_EQ(std::vector<float>(out.begin() + 6, out.begin() + 9),
            lookup(concat, 9, 0, 3));
  EXPECT_EQ(std::vector<float>(out.begin() + 9, out.end()),
            lookup(concat, 9, 1, 3));
  // A missing token leaves zeros, not what the output held before.
  auto short_out = embed(concat, {5});
  EXPECT_EQ(std::vector<float>(short_out.begin() + 6, short_out.end()),
            std::vector<float>(6, 0.0f));
}

TEST(EmbeddingLayer, RefusesBadTokensAndShapes) {
  auto concat = layer(2, 3, "concat", 2);
  EXPECT_THROW(embed(concat, {1, 2, 3}), std::invalid_argument);

  TovelVector dense = TovelVector::makeDenseVector({1.0f, 2.0f});
  TovelVector out =
      TovelVector::makeDenseVectorWithGradients(std::vector<float>(6, 0.0f));
  try {
    concat.forward(dense, out);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot pass dense TovelVector as tokens in EmbeddingLayer.");
  }
  EXPECT_THROW(layer(1, 4, "sum", std::nullopt, 0), std::invalid_argument);
  // The block size is a power of two; an exponent of 0 and one of 64, whose power no 64-bit size
  // can hold, are both refused.
  EXPECT_THROW(EmbeddingLayer(EmbeddingLayerConfig(1, 4, 0, "sum", {}), 1),
               std::invalid_argument);
  EXPECT_THROW(EmbeddingLayer(EmbeddingLayerConfig(1, 4, 64, "sum", {}), 1),
               std::invalid_argument);
}

TEST(EmbeddingLayer, BackwardMarksEveryChunkASpanReaches) {
  // lookup_size 4, chunk 4: find a token whose span starts 2 before a chunk
  // edge, so it crosses into the next chunk.
  auto l = layer(1, 4, "sum", std::nullopt, 4);
  l.initOptimizer(std::make_shared<SGDFactory>(), false);
  uint32_t token = 0;
  // With a start of 6, for example, entries 6 and 7 lie in chunk 1 and entries 8 and 9 in chunk 2.
  while (l.lookupOffset(token, 0) % 4 != 2) {
    token++;
  }
  uint64_t start = l.lookupOffset(token, 0);
  TovelVector tokens = TovelVector::makeSparseVector({token}, {1.0f});
  TovelVector out = TovelVector::makeDenseVectorWithGradients({0, 0, 0, 0});
  l.forward(tokens, out);
  // These gradients stand in for a loss. Backpropagating twice without an update in between must
  // add up, which gives the 2.0 per entry below.
  std::fill_n(out.gradients, 4, 1.0f);
  l.backpropagate(tokens, out);
  l.backpropagate(tokens, out);

  // Marking the first chunk alone would leave the entries at start + 2 and start + 3 out of the
  // sparse update.
  for (uint64_t c = 0; c < l.numChunks(); c++) {
    EXPECT_EQ(l.touchedChunks()[c], c == start / 4 || c == start / 4 + 1) << c;
  }
  for (uint64_t k = 0; k < l.embeddingBlockSize(); k++) {
    bool in_span = k >= start && k < start + 4;
    EXPECT_EQ(l.gradients()[k], in_span ? 2.0f : 0.0f) << k;
  }
  // The sparse update takes all four entries and clears the marks.
  std::vector<float> before = l.embeddingBlock();
  l.updateParameters(0.5f, 1);
  for (uint64_t k = start; k < start + 4; k++) {
    EXPECT_NE(l.embeddingBlock()[k], before[k]);
    EXPECT_EQ(l.gradients()[k], 0.0f);
  }
  EXPECT_EQ(
      std::count(l.touchedChunks().begin(), l.touchedChunks().end(), true), 0);
}

TEST(RobeZ, NamesDuplicatesAndSharing) {
  auto first = RobeZ::make(2, 4, 8, "sum", std::nullopt, 4, 5);
  // The number comes from a running count, so it is read from the name, after the 6 characters of
  // "robez_". The duplicate must get the next one, so no other RobeZ may be made in between.
  uint32_t n = std::stoul(first->name().substr(6));
  EXPECT_EQ(first->name(), "robez_" + std::to_string(n));
  uint32_t seed_before = first->kernel().hashSeed();
  auto dup = first->duplicateWithNewReduction("concat", 3);
  EXPECT_EQ(dup->name(),
            "robez_" + std::to_string(n + 1) + "_shared_" + first->name());
  EXPECT_EQ(dup->kernel().hashSeed(), seed_before);
  EXPECT_EQ(dup->dim(), 24u);
  EXPECT_EQ(dup->nonzeros({}, true), 24u);
  EXPECT_EQ(dup->kernel().sharedBlock(), first->kernel().sharedBlock());
  EXPECT_FALSE(dup->kernel().hasOptimizer());

  // An update through the duplicate changes what the first one reads.
  auto in = tokenInput({7});
  auto out_first = first->apply({in});
  auto out_dup = dup->apply({in});
  auto before = forwardOne(out_first);
  // Equal seeds and a shared block send token 7 to the same entries in both ops, so a step taken
  // by the duplicate's own optimizer must show in the output of first.
  dup->initOptimizer(std::make_shared<SGDFactory>(), false);
  forwardOne(out_dup);
  std::fill_n(out_dup->tensor()->getVector(0).gradients, 24, 1.0f);
  out_dup->backpropagate(0);
  dup->updateParameters(0.1f, 1);
  EXPECT_NE(forwardOne(out_first), before);

  EXPECT_THROW(first->duplicateWithNewReduction("mean", {}),
               std::invalid_argument);
  try {
    first->apply(ComputationList{});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Expected RobeZ op to have one input.");
  }
}

TEST(RobeZ, SummaryAndArchiveRoundTrip) {
  auto op = RobeZ::make(2, 3, 9, "concat", 2, 5, 8);
  op->disableSparseParameterUpdates();
  auto in = tokenInput({4, 40});
  in->setName("tokens");
  auto out = op->apply({in});
  out->setName("emb_out");
  std::ostringstream line;
  op->summary(line, {in}, *out);
  EXPECT_EQ(line.str(), "RobeZ(" + op->name() +
                            "): tokens -> emb_out [ num_embedding_lookups=2, "
                            "lookup_size=3, log_embedding_block_size=9, "
                            "reduction=concat, num_tokens_per_input=2]");
  auto expected = forwardOne(out);

  op->initOptimizer(std::make_shared<AdamFactory>(), false);
  // An optimizer exists by now, so its absence here comes from the false argument.
  EXPECT_FALSE(op->toArchive(false)->contains("embedding_optimizer"));
  auto tree = reloaded(op->toArchive(true));
  EXPECT_EQ(tree->getAs<std::string>("type"), "robez");
  EXPECT_EQ(tree->getAs<uint64_t>("hash_seed"), 8u);
  auto loaded = RobeZ::fromArchive(*tree);
  EXPECT_EQ(loaded->name(), op->name());
  EXPECT_TRUE(loaded->kernel().hasOptimizer());
  EXPECT_TRUE(loaded->kernel().disableSparseParameterUpdates());
  EXPECT_EQ(forwardOne(loaded->apply({in})), expected);

  // Another op's tag is refused after the layer's keys are read.
  EXPECT_THROW(RobeZ::fromArchive(*testing::withKey(
                   tree, "type", ar::value(std::string("emb")))),
               std::invalid_argument);
  // A missing layer key is reported before the tag is compared.
  auto partial = ar::Map::make();
  // The copy has two faults, a missing lookup_size and a foreign tag; the out_of_range below shows
  // which check runs first.
  for (const auto& [key, value] : tree->map()) {
    if (key != "lookup_size") {
      partial->set(key, key == "type" ? ar::value(std::string("emb")) : value);
    }
  }
  try {
    RobeZ::fromArchive(*partial);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Map contains no value for key 'lookup_size'.");
  }
  // A block of another size is refused.
  auto bad = testing::withKey(tree, "log_embedding_block_size",
                              ar::value(uint64_t(10)));
  // The stored block has 512 + 3 = 515 entries, already whole chunks of 5, while an exponent of 10
  // calls for 1027, rounded up to 1030.
  try {
    RobeZ::fromArchive(*bad);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Embedding block does not have expected size in fromArchive.");
  }
}

}  // namespace
}  // namespace velmora::tovel
