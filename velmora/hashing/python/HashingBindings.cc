/*
 * Exposes the hash functions to Python as a class hierarchy under a `hashing` submodule. The
 * abstract base carries the shape queries, which the concrete classes inherit. MinHash and
 * SignedRandomProjection are built from sizes given in Python plus a seed drawn here, while DWTA
 * gets file and pickle support but no constructor.
 */
#include <velmora/hashing/python/HashingBindings.h>

#include <velmora/core/python/PickleHelper.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashing/DensifiedMinHash.h>
#include <velmora/hashing/FastSRP.h>
#include <velmora/hashing/HashFunction.h>
#include <velmora/utils/NamedBadAlloc.h>
#include <velmora/utils/Random.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace velmora::python {

void createHashingSubmodule(py::module_& module) {
  using hashing::DensifiedMinHash;
  using hashing::DWTAHashFunction;
  using hashing::FastSRP;
  using hashing::HashFunction;

  auto submodule = module.def_submodule("hashing");

  // Registered before the classes below, since pybind11 needs a base to be known when a derived
  // class names it. The derived classes use a shared_ptr holder as well, because pybind11 rejects
  // a hierarchy that mixes holder types. No init is bound, so Python cannot create the base
  // directly.
  py::class_<HashFunction, std::shared_ptr<HashFunction>>(
      submodule, "HashFunction",
      "Represents an abstract hash function that maps input DenseVectors and "
      "SparseVectors to sets of positive integers")
      .def("get_num_tables", &HashFunction::getNumTables,
           "Returns the number of hash tables in this hash function, which is "
           "equivalently the number of hashes that get returned by the "
           "function for each input.")
      .def("get_range", &HashFunction::getRange,
           "All hashes returned from this function will be >= 0 and <= "
           "get_range().");

  // The Python name MinHash stands for DensifiedMinHash, not for the C++ class called MinHash.
  py::class_<DensifiedMinHash, HashFunction, std::shared_ptr<DensifiedMinHash>>(
      submodule, "MinHash",
      "A concrete implementation of a HashFunction that performs an extremly "
      "efficient minhash. A statistical estimator of jaccard similarity.")
      .def(py::init([](uint32_t hashes_per_table, uint32_t num_tables,
                       uint32_t range) {
             return withMemoryFor(
                 [&] {
                   // Wrapped in a lambda, so the text is put together only if withMemoryFor calls
                   // it.
                   return sizesText("a MinHash",
                                    {{"hashes_per_table", hashes_per_table},
                                     {"num_tables", num_tables}});
                 },
                 [&] {
                   // The seed is drawn on each construction and is not a Python argument, so equal
                   // arguments do not promise equal hashes.
                   return std::make_shared<DensifiedMinHash>(
                       hashes_per_table, num_tables, range, randomEngineDraw());
                 });
           }),
           py::arg("hashes_per_table"), py::arg("num_tables"),
           py::arg("range"));

  py::class_<FastSRP, HashFunction, std::shared_ptr<FastSRP>>(
      submodule, "SignedRandomProjection",
      "A concrete implementation of a HashFunction that performs an extremly "
      "efficient signed random projection. A statistical estimator of "
      "cossine similarity.")
      .def(py::init([](uint32_t input_dim, uint32_t hashes_per_table,
                       uint32_t num_tables, uint32_t range) {
             // Here input_dim joins the reported sizes. Python may omit range, which then defaults
             // to 2^32 - 1, the largest uint32_t.
             return withMemoryFor(
                 [&] {
                   return sizesText("a SignedRandomProjection",
                                    {{"input_dim", input_dim},
                                     {"hashes_per_table", hashes_per_table},
                                     {"num_tables", num_tables}});
                 },
                 [&] {
                   return std::make_shared<FastSRP>(input_dim, hashes_per_table,
                                                    num_tables, range,
                                                    randomEngineDraw());
                 });
           }),
           py::arg("input_dim"), py::arg("hashes_per_table"),
           py::arg("num_tables"), py::arg("range") = 4294967295u);

  // Kept in a named variable because definePickling below needs the class object.
  py::class_<DWTAHashFunction, HashFunction, std::shared_ptr<DWTAHashFunction>>
      dwta(submodule, "DWTA");
  // The casts pick the overloads that take a file name; the bare address of an overloaded method
  // would be ambiguous to pybind11.
  dwta.def("save",
           static_cast<void (DWTAHashFunction::*)(const std::string&) const>(
               &DWTAHashFunction::save),
           py::arg("filename"))
      .def_static("load",
                  static_cast<std::shared_ptr<DWTAHashFunction> (*)(
                      const std::string&)>(&DWTAHashFunction::load),
                  py::arg("filename"));
  definePickling(dwta);
}

}  // namespace velmora::python
