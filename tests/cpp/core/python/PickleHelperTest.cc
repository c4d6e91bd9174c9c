#include <velmora/archive/Archive.h>
#include <velmora/core/python/PickleHelper.h>

#include "core/python/ScratchModule.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace velmora {
namespace {

// A picklable object whose stream form is an archive tree, as every saveable
// class of the library has.
struct Blob {
  std::string text;
  uint64_t number = 0;

  void saveStream(std::ostream& out) const {
    auto map = ar::Map::make();
    map->set("text", ar::value(text));
    map->set("number", ar::value(number));
    ar::serialize(map, out);
  }
  static std::shared_ptr<Blob> loadStream(std::istream& in) {
    auto tree = ar::deserialize(in);
    auto blob = std::make_shared<Blob>();
    blob->text = tree->getAs<std::string>("text");
    blob->number = tree->getAs<uint64_t>("number");
    return blob;
  }
};

PYBIND11_EMBEDDED_MODULE(pickle_test, m) {
  py::class_<Blob, std::shared_ptr<Blob>>(m, "Blob")
      .def(py::init<>())
      .def_readwrite("text", &Blob::text)
      .def_readwrite("number", &Blob::number)
      .def(python::getPickleFunction<Blob>());
}

TEST(PickleHelper, RoundTripsAndRefusesBadStates) {
  python::testing::startInterpreter();
  auto locals = py::dict();
  py::exec(R"(
import pickle, copy
from pickle_test import Blob
b = Blob()
b.text = "hello"
b.number = 7
state = b.__getstate__()
c = pickle.loads(pickle.dumps(b))
d = copy.deepcopy(b)
errors = []
for bad in ["text", bytearray(state)]:
    try:
        Blob.__new__(Blob).__setstate__(bad)
    except TypeError:
        errors.append("TypeError")
for bad in [b"", state[:-3]]:
    try:
        Blob.__new__(Blob).__setstate__(bad)
    except RuntimeError as e:
        errors.append("RuntimeError")
)",
           py::globals(), locals);
  EXPECT_TRUE(py::isinstance<py::bytes>(locals["state"]));
  EXPECT_EQ(locals["c"].attr("text").cast<std::string>(), "hello");
  EXPECT_EQ(locals["c"].attr("number").cast<uint64_t>(), 7u);
  EXPECT_EQ(locals["d"].attr("text").cast<std::string>(), "hello");
  EXPECT_EQ(locals["errors"].cast<std::vector<std::string>>(),
            (std::vector<std::string>{"TypeError", "TypeError", "RuntimeError",
                                      "RuntimeError"}));
}

}  // namespace
}  // namespace velmora
