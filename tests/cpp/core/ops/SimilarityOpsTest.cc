/*
 * Checks three two-input ops against values worked out by hand: a sigmoid of the dot product, the
 * cosine, and the products of an embedding's chunks with a second vector and with each other. Each
 * numeric case builds dense or sparse inputs and runs forward; where gradients are tested, it then
 * passes an output gradient to backward, which relies on that forward pass. The apply tests pin
 * down the refusal messages, and the last test also covers archives and summaries.
 */
#include <gtest/gtest.h>
#include <velmora/core/OpLoading.h>
#include <velmora/core/ops/CosineSimilarity.h>
#include <velmora/core/ops/DlrmAttention.h>
#include <velmora/core/ops/DotProduct.h>

#include <cmath>
#include <sstream>

#include "core/MessageCases.h"
#include "core/ops/GraphOpTestUtils.h"

namespace velmora::tovel {
namespace {

using namespace graphtest;
using testing::expectMessages;

// Empty ids mean a dense side; otherwise ids[k] is the position of values[k], and an id may
// repeat.
struct Pair {
  std::vector<float> a_values;
  std::vector<uint32_t> a_ids;
  std::vector<float> b_values;
  std::vector<uint32_t> b_ids;
};

ComputationPtr side(const std::vector<float>& values,
                    const std::vector<uint32_t>& ids, uint32_t dim) {
  // The size check is needed as well: a sparse vector without entries also has no ids, but its
  // value count differs from dim.
  return ids.empty() && values.size() == dim ? sample(values)
                                             : sample(values, ids, dim);
}

// The product h of each kind of pair, through DotProduct's sigmoid.
TEST(DotProduct, ProductsOfEveryKindOfPair) {
  struct Case {
    Pair pair;
    uint32_t dim;
    float h;
  };
  // Repeated ids act differently on the two sides. b's later value replaces the earlier one, 2 * 4
  // = 8, while each of a's entries is multiplied and added, 1 * 3 + 2 * 3 = 9.
  std::vector<Case> cases = {
      {{{1, 2, 3}, {}, {4, 5, 6}, {}}, 3, 32.0f},
      {{{1, 0}, {}, {0, 1}, {}}, 2, 0.0f},
      {{{2.0f}, {3}, {0, 0, 0, 1.5f}, {}}, 4, 3.0f},
      {{{0, 0, 0, 1.5f}, {}, {2.0f}, {3}}, 4, 3.0f},
      {{{2.0f}, {5}, {1.0f, 4.0f}, {5, 5}}, 8, 8.0f},  // b's later value
      {{{1.0f, 2.0f}, {5, 5}, {3.0f}, {5}}, 8, 9.0f},  // a's repeats add
      {{{1.0f}, {1}, {1.0f}, {2}}, 8, 0.0f},
  };
  for (const auto& c : cases) {
    auto out =
        DotProduct::make()->apply({side(c.pair.a_values, c.pair.a_ids, c.dim),
                                   side(c.pair.b_values, c.pair.b_ids, c.dim)});
    EXPECT_EQ(forward(out)[0], 1.0f / (std::exp(-c.h) + 1.0f)) << c.h;
  }
  // At h = 32, exp(-h) is about 1.3e-14, which is lost when added to 1 in a float, so the output
  // is exactly 1.
  auto out = DotProduct::make()->apply({sample({1, 2, 3}), sample({4, 5, 6})});
  EXPECT_EQ(forward(out)[0], 1.0f);
}

TEST(DotProduct, BackwardPassesTheGradientOnUnchanged) {
  auto a = sample({1, 2});
  auto b = sample({3, 4});
  auto out = DotProduct::make()->apply({a, b});
  forward(out);
  backward(out, {0.25f});
  // Each side gets the output gradient times the other side: 0.25 * 3 and 0.25 * 4 for a. No
  // sigmoid derivative comes in, so the caller has to supply the gradient with respect to h.
  EXPECT_EQ(gradients(a), (std::vector<float>{0.75f, 1.0f}));
  EXPECT_EQ(gradients(b), (std::vector<float>{0.25f, 0.5f}));

  // Only b's second entry, the one whose value counted, gets a gradient.
  auto sa = sample({2.0f}, {5}, 8);
  auto sb = sample({1.0f, 4.0f}, {5, 5}, 8);
  auto sparse = DotProduct::make()->apply({sa, sb});
  forward(sparse);
  backward(sparse, {1.0f});
  EXPECT_EQ(gradients(sa), (std::vector<float>{4.0f}));
  EXPECT_EQ(gradients(sb), (std::vector<float>{0.0f, 2.0f}));

  // A model input without gradients is skipped; the other side still learns.
  auto x = sample({1, 2}, {}, 0, false);
  auto y = sample({3, 4});
  auto one_sided = DotProduct::make()->apply({x, y});
  forward(one_sided);
  backward(one_sided, {1.0f});
  EXPECT_EQ(gradients(y), (std::vector<float>{1, 2}));
}

TEST(CosineSimilarity, ValuesOfEveryKindOfPair) {
  struct Case {
    Pair pair;
    uint32_t dim;
    float cosine;
  };
  // The cosine is the product over both lengths, 32 / (sqrt(14) * sqrt(77)) in the first case. In
  // the fourth, 2 * 1.5 / (2 * 1.5) = 1.
  std::vector<Case> cases = {
      {{{1, 2, 3}, {}, {4, 5, 6}, {}}, 3, 0.9746318f},
      {{{1, 0}, {}, {2, 0}, {}}, 2, 1.0f},
      {{{1, 0}, {}, {0, 1}, {}}, 2, 0.0f},
      {{{2.0f}, {3}, {0, 0, 0, 1.5f}, {}}, 4, 1.0f},
      {{{1.0f}, {1}, {1.0f}, {2}}, 8, 0.0f},
      // A zero vector has no direction: 0, not NaN.
      {{{0, 0}, {}, {1, 2}, {}}, 2, 0.0f},
      {{{0.0f}, {1}, {1, 2, 0, 0}, {}}, 4, 0.0f},
  };
  for (const auto& c : cases) {
    auto out = CosineSimilarity::make()->apply(
        {side(c.pair.a_values, c.pair.a_ids, c.dim),
         side(c.pair.b_values, c.pair.b_ids, c.dim)});
    EXPECT_NEAR(forward(out)[0], c.cosine, 1e-7f) << c.cosine;
  }
}

TEST(CosineSimilarity, BackwardOfMatchedEntries) {
  auto a = sample({1.0f, 2.0f}, {1, 7}, 10);
  auto b = sample({3.0f, 4.0f}, {7, 9}, 10);
  auto out = CosineSimilarity::make()->apply({a, b});
  // The one shared id is 7, so the product is 2 * 3 = 6, while the lengths take in the unmatched
  // entries too: sqrt(5) and 5. That gives 6 / (5 * sqrt(5)) = 0.5366563.
  EXPECT_NEAR(forward(out)[0], 0.5366563f, 1e-6f);
  backward(out, {1.0f});
  // A matched entry gets other / (|a| * |b|) - cosine * own / (own length squared): for a, 3 /
  // 11.18034 - 0.5366563 * 2 / 5 = 0.0536656. Entries without a partner keep exactly 0.
  EXPECT_EQ(gradients(a)[0], 0.0f);
  EXPECT_NEAR(gradients(a)[1], 0.0536656f, 1e-6f);
  EXPECT_NEAR(gradients(b)[0], 0.1144867f, 1e-6f);
  EXPECT_EQ(gradients(b)[1], 0.0f);

  auto sa = sample({1.0f}, {2}, 4);
  auto db = sample({0, 0, 1, 1});
  auto mixed = CosineSimilarity::make()->apply({sa, db});
  EXPECT_NEAR(forward(mixed)[0], 0.70710677f, 1e-7f);
  backward(mixed, {1.0f});
  // The squared length of sa is 1, so its two terms cancel; that of db is 2, which leaves half of
  // 0.7071.
  EXPECT_NEAR(gradients(sa)[0], 0.0f, 1e-7f);
  EXPECT_NEAR(gradients(db)[2], 0.35355335f, 1e-7f);
  EXPECT_EQ(gradients(db)[3], 0.0f);

  auto x = sample({1, 0});
  auto y = sample({0, 1});
  auto orthogonal = CosineSimilarity::make()->apply({x, y});
  forward(orthogonal);
  backward(orthogonal, {1.0f});
  // With a cosine of 0 the second term drops out and each side gets the other, even at its own
  // zero entries, which count as matched in a dense pair.
  EXPECT_EQ(gradients(x), (std::vector<float>{0, 1}));
  EXPECT_EQ(gradients(y), (std::vector<float>{1, 0}));

  // A zero vector adds nothing, and nothing that is not finite.
  auto zero = sample({0, 0});
  auto other = sample({1, 2});
  auto degenerate = CosineSimilarity::make()->apply({zero, other});
  forward(degenerate);
  backward(degenerate, {1.0f});
  // The gradient formula divides by both lengths. With a length of 0 neither side may receive a
  // gradient, not even the nonzero one.
  EXPECT_EQ(gradients(zero), (std::vector<float>{0, 0}));
  EXPECT_EQ(gradients(other), (std::vector<float>{0, 0}));

  auto dense = CosineSimilarity::make()->apply(
      {sample({0.3f, -1.2f, 2.0f, 0.5f}), sample({1.1f, 0.4f, -0.7f, 2.2f})});
  forward(dense);
  expectFiniteDifferences(dense, {}, {}, 1e-2f, 1e-3);
}

TEST(DlrmAttention, ChunkProductsForwardAndBackward) {
  auto op = DlrmAttention::make();
  auto f = sample({1, 2});
  auto e = sample({1, 0, 0, 1, 1, 1});
  auto out = op->apply({f, e});
  EXPECT_EQ(op->dim(), 6u);
  // The chunks are (1, 0), (0, 1) and (1, 1). First come f's products with them, 1, 2 and 3, then
  // the pairs 0-1, 0-2 and 1-2, which makes n(n+1)/2 = 6 values for n = 3.
  EXPECT_EQ(forward(out), (std::vector<float>{1, 2, 3, 0, 1, 1}));

  auto sparse = DlrmAttention::make()->apply(
      {sample({2.0f}, {1}, 2), sample({5, 6, 7, 8})});
  // As a dense vector f is (0, 2), so its products are 2 * 6 and 2 * 8; the pair gives 5 * 7 + 6 *
  // 8 = 83.
  EXPECT_EQ(forward(sparse), (std::vector<float>{12, 16, 83}));

  auto f1 = sample({4});
  auto e1 = sample({2, 3});
  auto pairs = DlrmAttention::make()->apply({f1, e1});
  forward(pairs);
  backward(pairs, {1, 1, 1});
  // A value collects gradient from each product it is in: f gets 2 + 3 = 5, the first chunk 4 + 3
  // = 7 and the second 4 + 2 = 6.
  EXPECT_EQ(gradients(f1), (std::vector<float>{5}));
  EXPECT_EQ(gradients(e1), (std::vector<float>{7, 6}));

  // n = 1: the dot product of f with the whole embedding.
  auto whole = DlrmAttention::make()->apply({sample({1, 2}), sample({3, 4})});
  EXPECT_EQ(forward(whole), (std::vector<float>{11}));

  auto smooth = DlrmAttention::make()->apply(
      {sample({0.5f, -1.0f}), sample({0.3f, 1.2f, -0.4f, 0.9f, 2.0f, -0.6f})});
  forward(smooth);
  expectFiniteDifferences(smooth);
}

TEST(DlrmAttention, ApplyChecks) {
  auto op = DlrmAttention::make();
  // The first apply fixes the shape at 64 / 4 = 16 chunks of 4. A second apply with the same shape
  // is accepted; a different one is refused below.
  op->apply({Input::make(4), fixedInput(64, 64)});
  op->apply({Input::make(4), fixedInput(64, 64)});
  expectMessages<std::invalid_argument>({
      {[] {
         DlrmAttention::make()->apply({Input::make(4), fixedInput(10, 10)});
       },
       "Embedding dimension must be a multiple of the fully connected label "
       "dimension."},
      {[] {
         DlrmAttention::make()->apply({Input::make(4), fixedInput(8, 4)});
       },
       "Expected embedding to be dense."},
      {[] {
         DlrmAttention::make()->apply({Input::make(4), Input::make(8)});
       },
       "Expected embedding to be dense."},  // a model input has no count
      {[&] {
         op->apply({Input::make(8), fixedInput(64, 64)});
       },
       "Expected DlrmAttention op to be applied to inputs yielding 16 chunks, "
       "each with dimension 4 but received inputs yielding 8 chunks with "
       "dimension 8."},
      {[&] { op->apply({Input::make(8)}); },
       "Expected DlrmAttention op to have two inputs."},
      {[] {
         DlrmAttention::make()->apply({Input::make(0), fixedInput(8, 8)});
       },
       "Cannot apply DlrmAttention to inputs of dimension 0 (fully connected "
       "dim 0, embedding dim 8)."},
      {[] {
         DlrmAttention::make()->apply({Input::make(4), fixedInput(0, 0)});
       },
       "Cannot apply DlrmAttention to inputs of dimension 0 (fully connected "
       "dim 4, embedding dim 0)."},
  });
  // n(n+1)/2 outputs must be a vector length: n = 92681 fits, 92682 not.
  DlrmAttention::make()->apply({Input::make(1), fixedInput(92681, 92681)});
  // 92681 * 92682 / 2 = 4294930221 still fits in 32 bits; one more chunk adds 92682 and passes the
  // limit.
  expectMessages<std::invalid_argument>({
      {[] {
         DlrmAttention::make()->apply(
             {Input::make(1), fixedInput(92682, 92682)});
       },
       "DlrmAttention output of 4295022903 x 1 values exceeds the largest "
       "vector length 4294967295."},
  });
  // The refused calls on op must leave the shape from its first apply in place.
  EXPECT_EQ(op->nEmbChunks(), 16u);
  EXPECT_EQ(op->embChunkSize(), 4u);
}

TEST(SimilarityOps, ApplyChecksArchivesAndSummaries) {
  expectMessages<std::invalid_argument>({
      {[] {
         DotProduct::make()->apply({Input::make(10), Input::make(12)});
       },
       "Cannot take dot product between tensors with different dimensions."},
      {[] { DotProduct::make()->apply({Input::make(10)}); },
       "Expected DotProduct op to have two inputs."},
      {[] {
         CosineSimilarity::make()->apply({Input::make(10), Input::make(12)});
       },
       "Cannot take cosine similarity between tensors with different "
       "dimensions."},
      {[] {
         CosineSimilarity::make()->apply(
             {Input::make(10), Input::make(10), Input::make(10)});
       },
       "Expected CosineSimilarity op to have two inputs."},
  });

  auto a = Input::make(2);
  auto b = fixedInput(6, 6);
  a->setName("fc_out");
  b->setName("emb_out");
  std::vector<std::pair<OpPtr, std::string>> ops = {
      {DotProduct::make(), "dot_product"},
      {CosineSimilarity::make(), "cosine_sim"},
      {DlrmAttention::make(), "dlrm_attention"}};
  // The archive holds just a name and a type tag, so DlrmAttention's chunk counts are not stored.
  // typeid compares the dynamic types, which catches a tag that loads the wrong class.
  for (auto& [op, tag] : ops) {
    EXPECT_EQ(op->name(), "unnamed-op");
    op->setName("att_0");
    auto tree = op->toArchive(false);
    EXPECT_EQ(keysOf(tree), (std::set<std::string>{"name", "type"}));
    EXPECT_EQ(tree->getAs<std::string>("type"), tag);
    auto loaded = loadOp(*tree);
    EXPECT_EQ(loaded->name(), "att_0");
    EXPECT_EQ(typeid(*loaded), typeid(*op));
  }
  // The ops still carry the name set in the loop. apply must come before summary, since the
  // printed chunk count comes from the input shapes: 6 / 2 = 3.
  auto out = ops[2].first->apply({a, b});
  out->setName("pairs");
  std::ostringstream line;
  ops[2].first->summary(line, {a, b}, *out);
  EXPECT_EQ(line.str(),
            "DlrmAttention(att_0): fc_out, emb_out) -> pairs[n_emb_chunks=3, "
            "emb_chunk_size=2]");
  auto c = Input::make(6);
  c->setName("other");
  auto dot = ops[0].first->apply({b, c});
  dot->setName("score");
  std::ostringstream dot_line;
  ops[0].first->summary(dot_line, {b, c}, *dot);
  EXPECT_EQ(dot_line.str(), "DotProduct(att_0): emb_out, other -> score");
}

}  // namespace
}  // namespace velmora::tovel
