/*
 * Binds the engine's ops as Python classes whose instances are called on computations to extend a
 * model's graph. opClasses ties each Python name to its C++ type and to the function that binds
 * it; defineOps registers the graph types, passes that table to installClasses and then adds
 * Input. The templates supply the parts that ops share: a __call__ that packs its arguments into a
 * ComputationList for the op's apply, and setters for ops built on a fully connected kernel.
 * Weights and biases cross the boundary as copies, and their shapes are checked before any raw
 * pointer is used.
 */
#include <velmora/core/python/OpBindings.h>

#include <velmora/core/Computation.h>
#include <velmora/core/Input.h>
#include <velmora/core/Op.h>
#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/CosineSimilarity.h>
#include <velmora/core/ops/DlrmAttention.h>
#include <velmora/core/ops/DotProduct.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/MaxPool1D.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/core/ops/PatchSum.h>
#include <velmora/core/ops/QuantileMixing.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/ops/WeightedSum.h>
#include <velmora/core/python/EngineTypes.h>
#include <velmora/core/python/NumpyConversions.h>
#include <velmora/core/sampling/SamplingConfig.h>
#include <velmora/hashing/HashFunction.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/utils/Random.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using tovel::ComputationList;
using tovel::ComputationPtr;
using tovel::Concatenate;
using tovel::CosineSimilarity;
using tovel::DlrmAttention;
using tovel::DotProduct;
using tovel::Embedding;
using tovel::FullyConnected;
using tovel::LayerNorm;
using tovel::MaxPool1D;
using tovel::Op;
using tovel::PatchEmbedding;
using tovel::PatchSum;
using tovel::QuantileMixing;
using tovel::RobeZ;
using tovel::WeightedSum;

// Naming Op as the base makes pybind11 demand that Op is bound before any of these classes. The
// shared_ptr holder lets Python and a C++ graph own the same op together.
template <typename T>
using OpClass = py::class_<T, Op, std::shared_ptr<T>>;

// apply takes a list whatever the number of inputs, so a single computation is wrapped in a list
// of one.
template <typename T>
ComputationPtr applyUnary(T& op, const ComputationPtr& input) {
  return op.apply(ComputationList{input});
}

// The order is kept: first becomes element 0 of the list and second element 1.
template <typename T>
ComputationPtr applyBinary(T& op, const ComputationPtr& first,
                           const ComputationPtr& second) {
  return op.apply(ComputationList{first, second});
}

// The class of an op whose call takes one computation; the caller adds the
// constructor.
template <typename T>
OpClass<T> unaryOpClass(py::module_& module, const char* name) {
  // A py::class_ is only a handle to the Python type, so returning it by value lets the caller go
  // on adding methods to that same type.
  return OpClass<T>(module, name)
      .def("__call__", &applyUnary<T>, requiredArg("input"), py::pos_only());
}

// An op whose constructor takes nothing and whose call takes one computation.
template <typename T>
void defineUnaryOp(py::module_& module, const char* name) {
  // For ops with no settings at all; an op whose make takes arguments starts from unaryOpClass and
  // adds its own constructor.
  unaryOpClass<T>(module, name).def(py::init([] { return T::make(); }));
}

// An op whose constructor takes nothing and whose call takes two.
template <typename T>
void defineBinaryOp(py::module_& module, const char* name) {
  // The inputs are two separate arguments, op(a, b), so a wrong number of them is refused by the
  // binding and never reaches apply.
  OpClass<T>(module, name)
      .def(py::init([] { return T::make(); }))
      .def("__call__", &applyBinary<T>, requiredArg("first"),
           requiredArg("second"), py::pos_only());
}

// An op whose constructor takes nothing and whose call takes a sequence of
// computations (not a string).
template <typename T>
void defineListOp(py::module_& module, const char* name) {
  OpClass<T>(module, name)
      .def(py::init([] { return T::make(); }))
      .def(
          "__call__",
          [](T& op, const ComputationList& inputs) {
            // The list conversion turns a None element into a null pointer without complaint, so
            // each element is checked before apply could dereference it.
            for (const auto& input : inputs) {
              if (!input) {
                throw py::type_error("Expected computations, found None.");
              }
            }
            return op.apply(inputs);
          },
          requiredArg("inputs"), py::pos_only());
}

// The setters hand on a bare pointer or copy without bounds, so this is where the size is settled.
// For 2 rows and 3 columns, a (3, 2) array is refused although it also holds 6 floats: its values
// would land in the wrong places.
void checkWeightsShape(const FloatArray& array, uint64_t rows, uint64_t cols) {
  if (!hasShape(array, {rows, cols})) {
    throw std::invalid_argument("Expected weights to be 2D array with shape (" +
                                std::to_string(rows) + ", " +
                                std::to_string(cols) + ").");
  }
}

// For a dim of 4 only (4,) passes; the column (4, 1) and the row (1, 4) are refused.
void checkBiasesShape(const FloatArray& array, uint64_t dim) {
  if (!hasShape(array, {dim})) {
    throw std::invalid_argument("Expected biases to be 1D array with shape (" +
                                std::to_string(dim) + ",).");
  }
}

// A copy of the values, or None when the op holds none.
py::object arrayOrNone(const std::vector<float>& values,
                       std::vector<py::ssize_t> shape) {
  // copyToNumpy reads as many values as the shape calls for, so an empty vector must not reach it.
  // For the same reason the product of the shape has to equal the vector's length.
  if (values.empty()) {
    return py::none();
  }
  return copyToNumpy(values.data(), std::move(shape));
}

// Shapes are written as braced lists of signed extents, where an implicit conversion from uint64_t
// would be a narrowing error.
py::ssize_t extent(uint64_t n) { return static_cast<py::ssize_t>(n); }

// set_weights, set_biases and set_hash_table of an op built around one fully
// connected kernel: weights of shape (dim, input dim), biases of (dim,).
template <typename T>
void defineKernelSetters(OpClass<T>& cls) {
  // T must offer kernel(), setWeights, setBiases and setHashTable. The class is taken by reference
  // because the methods are added to a type that its caller has already created.
  cls.def(
         "set_weights",
         [](T& op, const FloatArray& weights) {
           // The expected shape is read from the kernel at each call. FloatArray is in C order, so
           // with dim 2 and input dim 3 the weight for output 1 and input 0 is the float at offset
           // 1 * 3 + 0 = 3.
           const auto& kernel = *op.kernel();
           checkWeightsShape(weights, kernel.dim(), kernel.inputDim());
           op.setWeights(weights.data());
         },
         py::arg("weights"), py::pos_only())
      .def(
          "set_biases",
          [](T& op, const FloatArray& biases) {
            checkBiasesShape(biases, op.kernel()->dim());
            op.setBiases(biases.data());
          },
          py::arg("biases"), py::pos_only())
      .def("set_hash_table", &T::setHashTable, requiredArg("hash_fn"),
           requiredArg("hash_table"));
}

void defineFullyConnected(py::module_& module, const char* name) {
  auto cls = unaryOpClass<FullyConnected>(module, name);
  // The names are matched to the parameters of make by position alone, so a change of order there
  // must be repeated here: swapping dim and input_dim would still compile. Defaults become Python
  // objects when the class is bound, so a default of a bound type would need that type registered
  // by then; None does not.
  cls.def(py::init(&FullyConnected::make), py::arg("dim"), py::arg("input_dim"),
          py::arg("sparsity") = 1.0f, py::arg("activation") = "relu",
          py::arg("sampling_config") = py::none(), py::arg("use_bias") = true,
          py::arg("rebuild_hash_tables") = 4,
          py::arg("reconstruct_hash_functions") = 100)
      .def("dim", &FullyConnected::dim)
      .def("get_sparsity",
           [](const FullyConnected& op) { return op.kernel()->sparsity(); })
      .def("set_sparsity", &FullyConnected::setSparsity, py::arg("sparsity"),
           py::arg("rebuild_hash_tables") = true,
           py::arg("experimental_autotune") = false)
      .def_property_readonly("weights",
                             [](const FullyConnected& op) {
                               // Each read makes a new array, so writing into op.weights[0] leaves
                               // the op unchanged; set_weights is the way to change it.
                               const auto& kernel = *op.kernel();
                               return arrayOrNone(kernel.weights(),
                                                  {extent(kernel.dim()),
                                                   extent(kernel.inputDim())});
                             })
      .def_property_readonly("biases",
                             [](const FullyConnected& op) {
                               const auto& kernel = *op.kernel();
                               return arrayOrNone(kernel.biases(),
                                                  {extent(kernel.dim())});
                             })
      .def("get_hash_table", &FullyConnected::getHashTable);
  defineKernelSetters(cls);
}

void defineRobeZ(py::module_& module, const char* name) {
  // Two constructors stand in for one whose seed, left out, is drawn when
  // the op is made: without a seed the second one matches.
  unaryOpClass<RobeZ>(module, name)
      .def(py::init(&RobeZ::make), py::arg("num_embedding_lookups"),
           py::arg("lookup_size"), py::arg("log_embedding_block_size"),
           py::arg("reduction"), py::arg("num_tokens_per_input") = py::none(),
           py::arg("update_chunk_size") = 4, py::arg("seed"))
      .def(py::init([](uint64_t num_embedding_lookups, uint64_t lookup_size,
                       uint64_t log_embedding_block_size,
                       const std::string& reduction,
                       std::optional<uint64_t> num_tokens_per_input,
                       uint64_t update_chunk_size) {
             // The seed is drawn inside the constructor, once per op. As a default argument it
             // would be evaluated a single time, when the class is bound, and all ops made without
             // a seed would share it.
             return RobeZ::make(num_embedding_lookups, lookup_size,
                                log_embedding_block_size, reduction,
                                num_tokens_per_input, update_chunk_size,
                                randomEngineDraw());
           }),
           py::arg("num_embedding_lookups"), py::arg("lookup_size"),
           py::arg("log_embedding_block_size"), py::arg("reduction"),
           py::arg("num_tokens_per_input") = py::none(),
           py::arg("update_chunk_size") = 4)
      .def("duplicate_with_new_reduction", &RobeZ::duplicateWithNewReduction,
           py::arg("reduction"), py::arg("num_tokens_per_input"));
}

void defineEmbedding(py::module_& module, const char* name) {
  // Weights here have one row per input id, (input_dim, dim), the transpose of the kernel ops'
  // (dim, input_dim). With input_dim 1000 and dim 16 the shape is (1000, 16), where a
  // FullyConnected op would use (16, 1000).
  unaryOpClass<Embedding>(module, name)
      .def(py::init(&Embedding::make), py::arg("dim"), py::arg("input_dim"),
           py::arg("activation"), py::arg("bias") = true)
      .def_property_readonly("weights",
                             [](Embedding& op) {
                               // The shape must follow the layout of the embeddings buffer, row by
                               // row for each input, and has to stay the same as the one
                               // set_weights checks.
                               return arrayOrNone(
                                   op.embeddings(),
                                   {extent(op.inputDim()), extent(op.dim())});
                             })
      .def_property_readonly("biases",
                             [](Embedding& op) {
                               return arrayOrNone(op.biases(),
                                                  {extent(op.dim())});
                             })
      .def(
          "set_weights",
          [](Embedding& op, const FloatArray& weights) {
            // This has to come before the copy, which writes weights.size() floats without looking
            // at the size of its target. Once it passes, that number is exactly inputDim * dim.
            checkWeightsShape(weights, op.inputDim(), op.dim());
            // The values go straight into the op's own buffer, so its size and address stay the
            // same.
            std::copy(weights.data(), weights.data() + weights.size(),
                      op.embeddings().begin());
          },
          py::arg("weights"), py::pos_only())
      .def(
          "set_biases",
          [](Embedding& op, const FloatArray& biases) {
            checkBiasesShape(biases, op.dim());
            std::copy(biases.data(), biases.data() + biases.size(),
                      op.biases().begin());
          },
          py::arg("biases"), py::pos_only());
}

void definePatchEmbedding(py::module_& module, const char* name) {
  // The class is kept in a named variable because defineKernelSetters takes a non-const reference,
  // which a temporary cannot bind to.
  auto cls = unaryOpClass<PatchEmbedding>(module, name);
  // The defaults are those of FullyConnected except that rebuild_hash_tables is 10 here and 4
  // there. This op gets the kernel setters but no weights or biases properties to read them back.
  cls.def(py::init(&PatchEmbedding::make), py::arg("emb_dim"),
          py::arg("patch_dim"), py::arg("n_patches"),
          py::arg("sparsity") = 1.0f, py::arg("activation") = "relu",
          py::arg("sampling_config") = py::none(), py::arg("use_bias") = true,
          py::arg("rebuild_hash_tables") = 10,
          py::arg("reconstruct_hash_functions") = 100);
  defineKernelSetters(cls);
}

void definePatchSum(py::module_& module, const char* name) {
  // The patch count comes before the patch size. Callers who pass the arguments by position depend
  // on this order, and those who pass them by keyword depend on the names.
  unaryOpClass<PatchSum>(module, name)
      .def(py::init(&PatchSum::make), py::arg("n_patches"),
           py::arg("patch_dim"));
}

void defineWeightedSum(py::module_& module, const char* name) {
  unaryOpClass<WeightedSum>(module, name)
      .def(py::init(&WeightedSum::make), py::arg("n_chunks"),
           py::arg("chunk_size"));
}

void defineMaxPool1D(py::module_& module, const char* name) {
  unaryOpClass<MaxPool1D>(module, name)
      .def(py::init(&MaxPool1D::make), py::arg("window_size"));
}

void defineQuantileMixing(py::module_& module, const char* name) {
  // Both arguments are required: neither has a default, so a call that leaves out frac is refused
  // with a TypeError.
  unaryOpClass<QuantileMixing>(module, name)
      .def(py::init(&QuantileMixing::make), py::arg("window_size"),
           py::arg("frac"));
}

// The op classes in the order Python sees them; one line per op.
const std::vector<ClassEntry>& opClasses() {
  // Built on the first call and kept for the life of the program, so the reference returned stays
  // valid. A new op needs an entry here; a define function alone binds nothing.
  static const std::vector<ClassEntry> entries = {
      {"FullyConnected", typeid(FullyConnected), &defineFullyConnected},
      {"RobeZ", typeid(RobeZ), &defineRobeZ},
      {"Embedding", typeid(Embedding), &defineEmbedding},
      {"Concatenate", typeid(Concatenate), &defineListOp<Concatenate>},
      {"LayerNorm", typeid(LayerNorm), &defineUnaryOp<LayerNorm>},
      {"Tanh", typeid(tovel::Tanh), &defineUnaryOp<tovel::Tanh>},
      {"Relu", typeid(tovel::Relu), &defineUnaryOp<tovel::Relu>},
      {"DotProduct", typeid(DotProduct), &defineBinaryOp<DotProduct>},
      {"CosineSimilarity", typeid(CosineSimilarity),
       &defineBinaryOp<CosineSimilarity>},
      {"DlrmAttention", typeid(DlrmAttention), &defineBinaryOp<DlrmAttention>},
      {"PatchEmbedding", typeid(PatchEmbedding), &definePatchEmbedding},
      {"PatchSum", typeid(PatchSum), &definePatchSum},
      {"WeightedSum", typeid(WeightedSum), &defineWeightedSum},
      {"MaxPool1D", typeid(MaxPool1D), &defineMaxPool1D},
      {"QuantileMixing", typeid(QuantileMixing), &defineQuantileMixing},
  };
  return entries;
}

}  // namespace

void defineOps(py::module_& module) {
  // This must come first: the op classes name Op as their base, and pybind11 fails the import when
  // a base is not yet known.
  registerGraphTypes(module);
  installClasses(module, opClasses());
  // Input is a plain function in Python, not a class, so isinstance cannot be used with this name.
  // A dim that is negative or above 4294967295 does not convert to uint32_t and is refused before
  // Input::make runs.
  module.def(
      "Input", [](uint32_t dim) { return tovel::Input::make(dim); },
      py::arg("dim"));
}

}  // namespace velmora::python
