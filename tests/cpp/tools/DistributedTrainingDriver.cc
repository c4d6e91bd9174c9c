// Two-worker data-parallel training, run under mpirun: every rank trains the
// same model on its own shard, and a Python Communication averages the
// gradients of every update over the ranks with MPI. The ranks must end with
// bit-identical parameters that training changed. Exits 0 on success.

#include "core/python/TrainingDriver.h"

#include <pybind11/embed.h>

#include <cstdio>
#include <exception>

namespace {

constexpr const char* kWorker = R"(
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

m = d.make_model()
start = world.bcast(d.parameters(m) if rank == 0 else None, root=0)
d.set_parameters(m, start)
# Shards of different sizes: the ranks agree on the smaller batch count.
d.train(t.Trainer(m, None, 2), 2, 0.05, [], Averaging(),
        batches=6 + rank, metric=0.5, seed=100 + rank)
final = d.parameters(m)
shards = world.gather(final, root=0)
ok = True
if rank == 0:
    ok = (size == 2 and
          shards[0].tobytes() == shards[1].tobytes() and
          not np.array_equal(final, start) and
          d.train_steps(m) == 6)
    print("ranks agree" if ok else "ranks differ", flush=True)
ok = world.bcast(ok, root=0)
# The interpreter is never finalised, so its exit hook would not run.
MPI.Finalize()
)";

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
