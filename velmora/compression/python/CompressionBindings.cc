#include <velmora/compression/python/CompressionBindings.h>

#include <velmora/compression/AnyCompressedVector.h>
#include <velmora/core/python/DescribedObject.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

using compression::AnyCompressedVector;

// Byte forms arrive as int8 arrays, or anything numpy casts to one (the
// float32 arrays of `concat` among them).
using ByteArray =
    py::array_t<int8_t, py::array::c_style | py::array::forcecast>;
using FloatArray =
    py::array_t<float, py::array::c_style | py::array::forcecast>;

// numpy makes a 0-d array of a scalar or None, which is no byte form.
void checkOneDimensional(const py::array& array, const std::string& name,
                         const char* of) {
  if (array.ndim() != 1) {
    throw std::invalid_argument(name + " must be a one-dimensional array of " +
                                of + ", got one of " +
                                std::to_string(array.ndim()) + " dimensions.");
  }
}

AnyCompressedVector read(const ByteArray& bytes, const std::string& name) {
  checkOneDimensional(bytes, name, "bytes");
  return compression::deserializeCompressedVector(
      reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::array_t<int8_t> compress(const FloatArray& data,
                             const std::string& compression_scheme,
                             float compression_density,
                             uint32_t seed_for_hashing,
                             uint32_t sample_population_size) {
  // Any number of dimensions: the C-contiguous conversion holds the elements
  // in row-major order of their indices, a strided or transposed view's too.
  auto vector = compression::compressVector(
      data.data(), data.size(), compression_scheme, compression_density,
      seed_for_hashing, sample_population_size);
  const auto& compressed = compression::asCompressedVector(vector);
  py::array_t<int8_t> bytes(compressed.serializedSize());
  compressed.serialize(reinterpret_cast<char*>(bytes.mutable_data()));
  return bytes;
}

py::array_t<float> decompress(const ByteArray& compressed_vector) {
  auto vector = read(compressed_vector, "compressed_vector");
  const auto& compressed = compression::asCompressedVector(vector);
  // Written straight into the new array, without a zero-filled copy first.
  py::array_t<float> dense(compressed.uncompressedSize());
  compressed.decompressInto(dense.mutable_data());
  return dense;
}

// Any object, as concat reads it; named for help() and the guard, which
// then leaves the arrays' elements to their conversion.
struct CompressedVectors : AnyObject {
  static constexpr auto name =
      py::detail::const_name("Iterable[numpy.ndarray[numpy.int8]]");
};

py::array_t<float> concat(
    const DescribedObject<CompressedVectors>& compressed_vectors) {
  // A dict or another mapping would be read as its keys.
  if (PyDict_Check(compressed_vectors.ptr()) ||
      AnyOtherMapping::accepts(compressed_vectors.ptr())) {
    throw py::type_error(
        "'compressed_vectors' must be a list or another iterable of "
        "compressed arrays, not a mapping ('" +
        std::string(Py_TYPE(compressed_vectors.ptr())->tp_name) + "').");
  }
  py::list list = py::isinstance<py::list>(compressed_vectors)
                      ? py::reinterpret_borrow<py::list>(compressed_vectors)
                      : py::list(compressed_vectors);
  // Every element is read before any is joined, so conversion and scheme
  // errors come first.
  std::vector<AnyCompressedVector> vectors;
  vectors.reserve(list.size());
  for (const auto& item : list) {
    vectors.push_back(read(ByteArray(py::reinterpret_borrow<py::object>(item)),
                           "each of compressed_vectors"));
  }
  auto joined = compression::concatenateCompressedVectors(std::move(vectors));
  const auto& compressed = compression::asCompressedVector(joined);
  std::vector<char> bytes(compressed.serializedSize());
  compressed.serialize(bytes.data());

  py::array_t<float> values(bytes.size());
  float* out = values.mutable_data();
  for (size_t i = 0; i < bytes.size(); i++) {
    out[i] = static_cast<int8_t>(bytes[i]);
  }
  return values;
}

}  // namespace

void createCompressionSubmodule(py::module_& tovel) {
  auto submodule = tovel.def_submodule("compression");

  submodule.def(
      // numpy would read None as one NaN.
      "compress", &compress, py::arg("data").none(false),
      py::arg("compression_scheme"),
      py::arg("compression_density"), py::arg("seed_for_hashing"),
      py::arg("sample_population_size"),
      "Returns a char array representing a compressed vector. "
      "sample_population_size is the number of random samples you take for "
      "estimating a threshold for dragon compression or the number of "
      "sketches needed for count_sketch");
  submodule.def("decompress", &decompress, py::arg("compressed_vector"));
  submodule.def("concat", &concat, py::arg("compressed_vectors"));
}

}  // namespace velmora::python
