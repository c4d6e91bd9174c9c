/*
 * Pins down the stored byte form of vectors and batches, their queries, their ownership rules and
 * the way errors leave parallel loops. Two helpers turn an object into bytes and back through a
 * chosen archive, so the same checks run on the plain and the portable form. Damaged input has to
 * throw and never yield a partial object. The ownership tests follow data through views, copies,
 * moves and shared storage, where a pointer comparison tells a copy from a handover.
 */
#include "support/ErrorText.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Tensor.h>
#include <velmora/core/TovelVector.h>
#include <velmora/utils/ParallelExceptions.h>

#include <gtest/gtest.h>
#include <sstream>

namespace velmora {
namespace {

// The archive type comes first and has a default, so a call names only the archive and T is
// deduced from the argument.
template <typename Output = ar::BinaryOutputArchive, typename T>
std::string bytesOf(const T& v) {
  std::ostringstream out(std::ios::binary);
  Output archive(out);
  v.save(archive);
  return out.str();
}

// T appears only in the return type and cannot be deduced, so it defaults to TovelVector and
// loading a batch names both types.
template <typename Input = ar::BinaryInputArchive, typename T = TovelVector>
T fromBytes(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  Input archive(in);
  T v;
  v.load(archive);
  return v;
}

using PortableOut = ar::PortableBinaryOutputArchive;
using PortableIn = ar::PortableBinaryInputArchive;

TEST(TovelVector, ByteForm) {
  TovelVector empty(0, true, false);
  EXPECT_FALSE(empty.isDense());
  // The explicit length 6 is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(bytesOf(empty), std::string("\0\0\0\0\x01\0", 6));
  EXPECT_EQ(fromBytes(bytesOf(empty)).len, 0u);

  // A header of 6 bytes plus 3 floats of 4 bytes makes 18.
  EXPECT_EQ(bytesOf(TovelVector::makeDenseVector({1, 2, 3})).size(), 18u);

  auto sparse = TovelVector::makeSparseVectorWithGradients({4, 9}, {0.5, 1.5});
  sparse.gradients[1] = -2;
  std::string bytes = bytesOf(sparse);
  // 6 header bytes, then an id, an activation and a gradient of 4 bytes each for 2 entries: 6 + 2
  // * 12 = 30.
  EXPECT_EQ(bytes.size(), 30u);
  auto loaded = fromBytes(bytes);
  EXPECT_TRUE(loaded.owns_data);
  EXPECT_EQ(loaded.toString(), "[(4, 0.5), (9, 1.5)]");
  EXPECT_EQ(loaded.gradients[1], -2);

  // Every proper prefix has to be refused, from the empty string to one missing only its last
  // byte.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(fromBytes(bytes.substr(0, cut)));
  }
  std::string huge = bytes;
  // Byte 3 is the top byte of the little-endian length, which turns 2 into 0x7f000002. The load
  // has to fail on the missing data.
  huge[3] = '\x7f';  // a length of about two billion entries
  EXPECT_ANY_THROW(fromBytes(huge));
}

TEST(TovelVector, PortableByteForm) {
  // The binary form's fields after the byte-order flag, which this
  // little-endian host writes as 1.
  auto sparse = TovelVector::makeSparseVectorWithGradients({4, 9}, {0.5, 1.5});
  sparse.gradients[1] = -2;
  std::string portable = bytesOf<PortableOut>(sparse);
  EXPECT_EQ(portable, "\x01" + bytesOf(sparse));
  EXPECT_EQ(fromBytes<PortableIn>(portable).toString(), "[(4, 0.5), (9, 1.5)]");
  for (size_t cut = 0; cut < portable.size(); cut++) {
    EXPECT_ANY_THROW(fromBytes<PortableIn>(portable.substr(0, cut)));
  }

  // A stream written big-endian: dense 1.0 and -2.0 without gradients.
  std::string big("\0\0\0\0\x02\0\0\x3f\x80\0\0\xc0\0\0\0", 15);
  EXPECT_EQ(fromBytes<PortableIn>(big).toString(), "[1, -2]");
  std::string bad_flag = big;
  // The byte-order flag may be only 0 or 1, so 2 is refused even though the rest of the stream is
  // intact.
  bad_flag[0] = 2;
  EXPECT_ANY_THROW(fromBytes<PortableIn>(bad_flag));
  std::string huge = portable;
  // The length sits one byte later than in the plain form because of the leading flag, hence index
  // 4 and not 3.
  huge[4] = '\x7f';  // a length of about two billion entries
  EXPECT_ANY_THROW(fromBytes<PortableIn>(huge));

  std::vector<TovelVector> vectors;
  vectors.push_back(TovelVector::makeDenseVector({1, 2, 3}));
  vectors.push_back(TovelVector(0, false, false));
  TovelBatch batch(std::move(vectors));
  std::string batch_bytes = bytesOf<PortableOut>(batch);
  EXPECT_EQ(batch_bytes, "\x01" + bytesOf(batch));
  auto loaded = fromBytes<PortableIn, TovelBatch>(batch_bytes);
  ASSERT_EQ(loaded.batchSize(), 2u);
  EXPECT_EQ(loaded[0].toString(), "[1, 2, 3]");
  EXPECT_EQ(loaded[1].len, 0u);
  std::string many = batch_bytes;
  // The flag takes byte 0 and the 64-bit count bytes 1 to 8, so byte 8 is the count's highest.
  many[8] = '\x10';  // 2^60 vectors
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_ANY_THROW((fromBytes<PortableIn, TovelBatch>(many)));
  // A stored vector takes at least six bytes: the refusal names the bytes
  // the count needs at that width, also where they pass 64 bits.
  for (unsigned char top : {0x10, 0x40}) {
    many[8] = static_cast<char>(top);
    EXPECT_EQ(
        testing::errorOf([&] { fromBytes<PortableIn, TovelBatch>(many); }),
        testing::countRefusal((uint64_t{top} << 56) + 2, 6,
                              batch_bytes.size() - 9));
  }
}

TEST(TovelVector, Queries) {
  // Among equal activations the first stored entry wins: position 1 here, and id 9 in the sparse
  // case below, although 4 is the lower id.
  EXPECT_EQ(TovelVector::makeDenseVector({1, 3, 3}).getHighestActivationId(),
            1u);
  EXPECT_EQ(
      TovelVector::makeSparseVector({9, 4}, {2, 2}).getHighestActivationId(),
      9u);
  EXPECT_EQ(
      TovelVector::makeDenseVector({1, 3, 2}).getSecondHighestActivationId(),
      2u);
  EXPECT_EQ(
      TovelVector::makeDenseVector({3, 1, 2}).getSecondHighestActivationId(),
      2u);
  EXPECT_EQ(
      TovelVector::makeDenseVector({5, 0, 0}).getSecondHighestActivationId(),
      0u);
  // A second highest needs at least two entries, so a vector of one is refused.
  EXPECT_THROW(TovelVector::makeDenseVector({1}).getSecondHighestActivationId(),
               std::invalid_argument);

  // The result runs from lowest to highest. Of the two neurons tied at 0.5, the one with the
  // higher id, 2, is kept.
  auto top = TovelVector::makeDenseVector({0.5, 0.9, 0.5}).topKNeuronsSorted(2);
  EXPECT_EQ(top, (std::vector<ValueIndexPair>{{0.5f, 2}, {0.9f, 1}}));
  // A k above the length is cut down to the length, giving 3 entries for k = 5.
  EXPECT_EQ(TovelVector::makeDenseVector({1, 2, 3}).topKNeurons(5).size(), 3u);

  auto low = TovelVector::makeDenseVector({0.1, 0.5});
  // Nothing reaches 0.6, but with the flag set the strongest neuron is returned anyway; without it
  // the list is empty.
  EXPECT_EQ(low.neuronIdsAboveThreshold(0.6, true, UINT32_MAX),
            (std::vector<uint32_t>{1}));
  EXPECT_TRUE(low.neuronIdsAboveThreshold(0.6, false, UINT32_MAX).empty());
  // The threshold is inclusive: an activation of exactly 0.5 passes.
  EXPECT_EQ(low.neuronIdsAboveThreshold(0.5, false, UINT32_MAX),
            (std::vector<uint32_t>{1}));
  auto ties = TovelVector::makeDenseVector({0.7, 0.9, 0.7});
  // Ids come ordered by falling activation, and ties by rising id: 0.9 at 1, then 0.7 at 0 and 2.
  // The limit of 2 in the next check cuts the list after that ordering.
  EXPECT_EQ(ties.neuronIdsAboveThreshold(0.7, false, UINT32_MAX),
            (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_EQ(ties.neuronIdsAboveThreshold(0.7, false, 2),
            (std::vector<uint32_t>{1, 0}));

  auto dense = TovelVector::makeDenseVector({0.5, 2});
  EXPECT_EQ(dense.toString(), "[0.5, 2]");
  EXPECT_EQ(TovelVector().toString(), "[]");
  EXPECT_FALSE(dense.findActiveNeuronChecked(2).pos.has_value());
  EXPECT_EQ(*dense.findActiveNeuronChecked(1).pos, 1u);
  // The dispatching lookup is the checked one: no read past the end.
  EXPECT_FALSE(dense.findActiveNeuron(7).pos.has_value());
  EXPECT_EQ(dense.findActiveNeuron(7).activation, 0.0f);
  EXPECT_EQ(dense.findActiveNeuron(1).activation, 2.0f);
}

TEST(TovelVector, ChunksCopiesMovesAndSorting) {
  auto v = TovelVector::makeDenseVector({0, 1, 2, 3, 4, 5, 6, 7});
  // Chunk 1 of size 4 covers entries 4 to 7. It is a view into v, so it must not outlive v.
  auto chunk = v.viewChunk(1, 4);
  EXPECT_FALSE(chunk.owns_data);
  EXPECT_EQ(chunk.activations, v.activations + 4);
  try {
    // Chunk 2 would cover entries 8 to 11, past the length of 8.
    v.viewChunk(2, 4);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        "Cannot access chunk 2 with chunk size 4 in vector of length 8.");
  }
  // (chunk + 1) * size wraps around 64 bits; it must still be refused.
  EXPECT_THROW(v.viewChunk((size_t(1) << 63) - 1, 2), std::invalid_argument);

  TovelVector copy;
  {
    auto view = v.viewChunk(0, 2);
    // Copying a view allocates new arrays, so the copy remains valid after the view is gone and
    // reports that it owns its data.
    copy = view;
  }
  EXPECT_TRUE(copy.owns_data);
  EXPECT_EQ(copy.toString(), "[0, 1]");
  // Self-assignment has to keep the contents; releasing the old arrays before copying would
  // destroy the source.
  copy = *&copy;
  EXPECT_EQ(copy.toString(), "[0, 1]");

  TovelVector moved(std::move(copy));
  // A move leaves the source empty with null pointers, so the arrays have one owner and are not
  // released twice.
  EXPECT_EQ(copy.len, 0u);
  EXPECT_EQ(copy.activations, nullptr);

  auto s = TovelVector::makeSparseVectorWithGradients({5, 1, 5}, {2, 1, 0.5});
  s.gradients[0] = 10;
  s.gradients[1] = 20;
  s.gradients[2] = 30;
  // Equal ids are ordered by activation, so 0.5 comes before 2 for id 5. Gradients travel with
  // their entries: 10, 20, 30 become 20, 30, 10.
  s.sortByNeuronId();
  EXPECT_EQ(s.toString(), "[(1, 1), (5, 0.5), (5, 2)]");
  EXPECT_EQ(std::vector<float>(s.gradients, s.gradients + 3),
            (std::vector<float>{20, 30, 10}));
}

// Vectors over one shared allocation keep it alive between them, through
// moves and batches, and a copy owns arrays of its own.
TEST(TovelVector, SharedStorageLivesWithItsLastVector) {
  std::vector<TovelVector> kept;
  TovelVector copied;
  {
    struct Storage {
      std::vector<uint32_t> ids = {7, 9, 11};
      std::vector<float> values = {0.5f, 1.5f, 2.5f};
    };
    auto storage = std::make_shared<Storage>();
    // Both vectors hold the same shared_ptr: this one covers the first two entries, the next one
    // the third.
    auto first = TovelVector::inSharedStorage(storage, storage->ids.data(),
                                              storage->values.data(), 2);
    auto second = TovelVector::inSharedStorage(storage, storage->ids.data() + 2,
                                               storage->values.data() + 2, 1);
    EXPECT_TRUE(first.owns_data);
    copied = first;
    EXPECT_NE(copied.active_neurons, first.active_neurons);
    TovelBatch batch({std::move(first), std::move(second)});
    // Afterwards kept holds the second vector, a deep copy of the first, and the first itself, in
    // that order. Only the copy is independent of the shared storage.
    kept.push_back(std::move(batch[1]));
    kept.push_back(batch[0]);
    kept.push_back(std::move(batch[0]));
  }
  // Only the vectors hold the storage now; the batch and the first vector
  // are gone.
  EXPECT_EQ(kept[0].toString(), "[(11, 2.5)]");
  EXPECT_EQ(kept[2].toString(), "[(7, 0.5), (9, 1.5)]");
  // Overwriting the second vector drops its hold on the storage. Once the emptied slot is erased,
  // kept[1] is the original first vector and the last one keeping the storage alive.
  kept[0] = std::move(kept[1]);
  kept.erase(kept.begin() + 1);
  EXPECT_EQ(kept[1].toString(), "[(7, 0.5), (9, 1.5)]");
  EXPECT_EQ(copied.toString(), "[(7, 0.5), (9, 1.5)]");

  // A tensor takes such vectors as they are: they keep their own storage.
  const uint32_t* ids = kept[1].active_neurons;
  // The id pointer was read before the move; finding the same address in the tensor shows that the
  // row was handed over and not copied.
  auto tensor = tovel::Tensor::fromBatch(TovelBatch(std::move(kept)), 20);
  EXPECT_EQ(tensor->getVector(1).active_neurons, ids);
  EXPECT_EQ(tensor->getVector(1).toString(), "[(7, 0.5), (9, 1.5)]");
}

// The failure kept is the lowest index's, as a serial loop meets it first,
// whatever the team and however the failures fall in time.
TEST(ParallelExceptions, KeepsTheLowestIndexAndRethrowsAfterTheLoop) {
  for (int team : {1, 2, 4, 7, 15}) {
    ParallelExceptions errors;
    // Threads write neighbouring elements at once, which is fine for int but would be a data race
    // with the packed bits of std::vector<bool>.
    std::vector<int> done(100, 0);
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
    for (int i = 0; i < 100; i++) {
      // An exception must not leave an OpenMP loop body, so run catches it inside and keeps it for
      // rethrow after the loop.
      errors.run(static_cast<size_t>(i), [&] {
        if (i % 10 == 3) {
          throw std::runtime_error("sample " + std::to_string(i) + " failed");
        }
        done[i] = 1;
      });
    }
    // The 10 indices ending in 3 fail. The other 90 still have to run, so one failure does not
    // stop the loop.
    EXPECT_EQ(std::count(done.begin(), done.end(), 1), 90);
    EXPECT_EQ(errors.failedRow(), 3u);
    try {
      errors.rethrow();
      ADD_FAILURE() << "nothing rethrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "sample 3 failed") << team;
    }
  }
  // A refusal comes out as a RowRefusal of its row.
  ParallelExceptions rows;
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 20; i++) {
    // Rows 5 to 19 all fail, and the row reported has to be 5 whichever thread fails first.
    rows.runRow(static_cast<size_t>(i), [&] {
      if (i >= 5) {
        throw std::invalid_argument("bad row");
      }
    });
  }
  try {
    rows.rethrow();
    ADD_FAILURE() << "nothing rethrown";
  } catch (const exceptions::RowRefusal& e) {
    EXPECT_EQ(e.row(), 5u);
  }
}

}  // namespace
}  // namespace velmora
