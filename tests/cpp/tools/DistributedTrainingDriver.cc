// Two-worker data-parallel training, run under mpirun: every rank trains the
// same model on its own shard, and a Python Communication averages the
// gradients of every update over the ranks with MPI. The ranks must end with
// bit-identical parameters, all of them compared, that training changed, for
// dense inputs and for sparse inputs whose ids differ between the ranks.
// Exits 0 on success.

#include "core/python/TrainingDriver.h"

#include <pybind11/embed.h>

#include <cstdio>
#include <exception>

namespace {

constexpr const char* kWorker = R"PY(
from mpi4py import MPI

world = MPI.COMM_WORLD
rank, size = world.Get_rank(), world.Get_size()
t = v.tovel.train
d = v.driver

class Averaging(t.Communication):
    def communicate(self, model):
        local = model.get_gradients()
        total = np.empty_like(local)
        world.Allreduce(local, total, op=MPI.SUM)
        model.set_gradients(total / np.float32(size))
    def min_num_batches(self, n):
        return world.allreduce(n, op=MPI.MIN)
    def broadcast_metrics(self, pairs):
        return [(name, world.allreduce(value) / size) for name, value in pairs]

def trained_alike(m, **data):
    start = world.bcast(d.parameters(m) if rank == 0 else None, root=0)
    d.set_parameters(m, start)
    # Shards of different sizes: the ranks agree on the smaller batch count.
    d.train(t.Trainer(m, None, 2), 2, 0.05, [], Averaging(),
            batches=6 + rank, metric=0.5, seed=100 + rank, **data)
    final = d.parameters(m)
    shards = world.gather(final, root=0)
    # Training switched to dense updates only while it ran.
    ok = not any(d.dense_updates(m))
    if rank == 0:
        ok = (ok and size == 2 and
              shards[0].tobytes() == shards[1].tobytes() and
              not np.array_equal(final, start) and
              d.train_steps(m) == 6)
    return world.allreduce(ok, op=MPI.LAND)

dense = trained_alike(d.make_model())
# Sparse inputs: each rank touches its own block of input ids, so its updates
# must also apply the averaged gradients of the rows only the other touched.
sparse = trained_alike(d.make_model(32, 8), sparse_ids=16 * rank)
ok = dense and sparse
if rank == 0:
    print("ranks agree" if ok else
          "ranks differ (dense %s, sparse %s)" % (dense, sparse), flush=True)
# The interpreter is never finalised, so its exit hook would not run.
MPI.Finalize()
)PY";

}  // namespace

int main() {
  namespace py = pybind11;
  try {
    velmora::python::testing::driverModule();
    auto globals = velmora::python::testing::runPython(kWorker);
    return globals["ok"].cast<bool>() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
