/*
 * Builds tensors in different ways and checks what each one leaves in memory. A tensor made by
 * size, or by copying a batch, exposes flat arrays, and the vector of a row points into them at
 * that row's offset. A tensor that takes over a batch exposes null arrays instead, because its
 * rows hold their own storage. Bad sizes, ids and batches have to end in std::invalid_argument,
 * most of them checked against a table of messages. The last test reads the strongest entries back
 * out as id and value lists.
 */
#include <velmora/core/Tensor.h>

#include "core/MessageCases.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::tovel {
namespace {

TEST(Tensor, AllocatedLayout) {
  auto sparse = Tensor::make(4, 100, 10);
  EXPECT_EQ(sparse->batchSize(), 4u);
  EXPECT_EQ(sparse->nonzeros(), 10u);
  // Row 2 starts after two full rows of 10 entries, hence the offset of 20 in all three arrays.
  // The vector is a view: the tensor owns the memory, so owns_data is false.
  auto& v = sparse->getVector(2);
  EXPECT_FALSE(v.isDense());
  EXPECT_FALSE(v.owns_data);
  EXPECT_EQ(v.len, 10u);
  EXPECT_EQ(v.active_neurons, sparse->activeNeuronsPtr() + 20);
  EXPECT_EQ(v.activations, sparse->activationsPtr() + 20);
  EXPECT_EQ(v.gradients, sparse->gradientsPtr() + 20);
  // 4 rows of 10 nonzeros give 40 entries, and ids, activations and gradients all have to start at
  // zero.
  for (size_t i = 0; i < 40; i++) {
    EXPECT_EQ(sparse->activeNeuronsPtr()[i], 0u);
    EXPECT_EQ(sparse->activationsPtr()[i], 0.0f);
    EXPECT_EQ(sparse->gradientsPtr()[i], 0.0f);
  }

  auto dense = Tensor::dense(4, 100);
  // A dense tensor needs no ids, since position equals neuron id; each row is then as long as the
  // dimension.
  EXPECT_EQ(dense->activeNeuronsPtr(), nullptr);
  EXPECT_TRUE(dense->getVector(3).isDense());
  EXPECT_EQ(dense->getVector(3).len, 100u);
}

TEST(Tensor, FromArray) {
  uint32_t ids[] = {1, 5, 7, 0};
  float values[] = {0.5, 1.5, 2.5, 3.5};
  // Two rows of 2 entries with dimension 10: row 1 takes entries 2 and 3 of each list. Its ids 7
  // and 0 stay in the given order, unsorted. The final false asks for no gradients, so that
  // pointer stays null.
  auto t = Tensor::fromArray(ids, values, 2, 10, 2, false);
  EXPECT_EQ(t->getVector(1).toString(), "[(7, 2.5), (0, 3.5)]");
  EXPECT_EQ(t->gradientsPtr(), nullptr);
  EXPECT_FALSE(t->getVector(0).hasGradients());

  // Null ids are accepted here because the nonzeros equal the dimension, 4. With the last argument
  // true, gradients exist and start at zero.
  auto dense = Tensor::fromArray(nullptr, values, 1, 4, 4, true);
  EXPECT_EQ(dense->getVector(0).toString(), "[0.5, 1.5, 2.5, 3.5]");
  EXPECT_EQ(dense->getVector(0).gradients[3], 0.0f);
}

TEST(Tensor, Refusals) {
  uint32_t ids[10] = {0};
  float values[100] = {0};
  // For dimension 100 the valid ids are 0 to 99, so 100 is the smallest id to refuse; the 3 before
  // it is valid.
  uint32_t bad[2] = {3, 100};
  TovelBatch mixed({TovelVector::makeDenseVector({1, 2}),
                    TovelVector::makeSparseVector({1}, {1})});
  TovelBatch grads({TovelVector::makeDenseVector({1, 2}),
                    TovelVector::makeDenseVectorWithGradients({1, 2})});
  TovelBatch twoDense({TovelVector::makeDenseVector({1, 2, 3}),
                       TovelVector::makeDenseVector({4, 5, 6})});
  TovelBatch bigId({TovelVector::makeSparseVector({1, 9}, {1, 1})});

  // The lambdas capture by reference, so the arrays and batches above have to outlive the
  // expectMessages call.
  testing::MessageCases cases = {
      {[&] { Tensor::make(4, 100, 0); },
       "Cannot allocate tensor with 0 nonzeros."},
      {[&] { Tensor::fromArray(nullptr, values, 1, 100, 10, false); },
       "Must specify tensor indices if nonzeros is less than the last "
       "dimension."},
      {[&] { Tensor::fromArray(ids, values, 1, 100, 100, false); },
       "Cannot specify indices for a dense tensor."},
      {[&] { Tensor::fromArray(bad, values, 1, 100, 2, false); },
       "Invalid index 100 for tensor with dimension 100."},
      {[&] { Tensor::copyBatch(TovelBatch(), 3); },
       "Cannot convert empty batch to tensor."},
      {[&] { Tensor::copyBatch(mixed, 2); },
       "All vectors in batch must have same sparsity to convert to tensor."},
      {[&] { Tensor::copyBatch(grads, 2); },
       "Cannot convert vector with gradients to tensor."},
      {[&] { Tensor::copyBatch(twoDense, 4); },
       "All dense vectors must have the same length to convert to tensor."},
      {[&] { Tensor::copyBatch(bigId, 9); },
       "Found sparse index 9 that exceeded dimension 9."},
  };
  testing::expectMessages<std::invalid_argument>(cases);
  // A refused batch is left as it was.
  EXPECT_THROW(Tensor::fromBatch(std::move(mixed), 2), std::invalid_argument);
  // std::move is only a cast, so reading mixed here is meaningful: fromBatch has to check the
  // sparsity before it takes anything out of the batch.
  EXPECT_EQ(mixed.batchSize(), 2u);
}

TEST(Tensor, FromBatches) {
  TovelBatch twoDense({TovelVector::makeDenseVector({1, 2, 3}),
                       TovelVector::makeDenseVector({4, 5, 6})});
  auto copied = Tensor::copyBatch(twoDense, 3);
  EXPECT_FALSE(copied->nonzeros().has_value());
  EXPECT_EQ(copied->activeNeuronsPtr(), nullptr);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(copied->activationsPtr()[i], i + 1);
  }
  // Rows lie back to back: with 3 values per row, row 1 begins at offset 3.
  EXPECT_EQ(copied->getVector(1).activations, copied->activationsPtr() + 3);

  TovelBatch sparse({TovelVector::makeSparseVector({4, 2}, {1, 2}),
                     TovelVector::makeSparseVector({8}, {3})});
  // Sparse rows may differ in length. They are packed without padding, so after the two ids of row
  // 0 the 8 of row 1 sits at flat position 2.
  auto copiedSparse = Tensor::copyBatch(sparse, 9);
  EXPECT_EQ(copiedSparse->getVector(1).toString(), "[(8, 3)]");
  EXPECT_EQ(copiedSparse->activeNeuronsPtr()[2], 8u);

  float a[2] = {1, 2};
  float b[2] = {3, 4};
  // These vectors only point at the local arrays a and b and own nothing.
  TovelBatch views({TovelVector(nullptr, a, nullptr, 2),
                    TovelVector(nullptr, b, nullptr, 2)});
  // Taking the batch empties it, but rows that own nothing must be copied first. The later write
  // of 100 to a[0] therefore leaves the tensor's 1 unchanged.
  auto taken = Tensor::fromBatch(std::move(views), 2);
  EXPECT_EQ(views.batchSize(), 0u);
  EXPECT_TRUE(taken->getVector(0).owns_data);
  EXPECT_NE(taken->getVector(0).activations, a);
  a[0] = 100;
  EXPECT_EQ(taken->getVector(0).activations[0], 1.0f);
  EXPECT_EQ(taken->activeNeuronsPtr(), nullptr);
  EXPECT_EQ(taken->activationsPtr(), nullptr);
  EXPECT_EQ(taken->gradientsPtr(), nullptr);

  auto one = Tensor::fromVector(TovelVector::makeSparseVector({3}, {0.5}), 4);
  EXPECT_EQ(one->batchSize(), 1u);
  EXPECT_EQ(one->getVector(0).toString(), "[(3, 0.5)]");

  // The third list holds row lengths: row 0 takes one entry, id 1, and row 1 takes the next two,
  // ids 2 and 3.
  auto rows = Tensor::sparseFromRows({1, 2, 3}, {0.1f, 0.2f, 0.3f}, {1, 2}, 5);
  EXPECT_EQ(rows->getVector(1).toString(), "[(2, 0.2), (3, 0.3)]");
  // Rows past the lists' ends, or ids past the dimension, are refused.
  EXPECT_THROW(Tensor::sparseFromRows({1, 2}, {0.1f, 0.2f}, {1, 2}, 5),
               std::invalid_argument);
  // Here the single row of length 2 fits the lists, but id 5 is one past the last valid id for
  // dimension 5.
  EXPECT_THROW(Tensor::sparseFromRows({1, 5}, {0.1f, 0.2f}, {2}, 5),
               std::invalid_argument);
}

TEST(Tensor, TopKIndexValuePair) {
  auto t =
      Tensor::fromVector(TovelVector::makeSparseVector({4, 7}, {0.5, 0.9}), 10);
  // Asking for 3 of 2 stored entries still gives 3 results: a filler of id 0 and value 0 comes
  // first, then the real entries from highest to lowest.
  auto [ids, values] = t->topKIndexValuePair(3);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 7, 4}));
  EXPECT_EQ(values, (std::vector<float>{0, 0.9f, 0.5f}));
}

}  // namespace
}  // namespace velmora::tovel
