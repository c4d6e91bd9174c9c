#include <velmora/core/python/NamedCast.h>

#include <velmora/utils/QuotedText.h>

namespace py = pybind11;

namespace velmora::python {

void throwNotConvertible(const py::handle& value, const std::string& name,
                         const std::string& must_be, bool wrong_value) {
  // The value as Python shows it, cut short: it may be a megabyte of text.
  std::string shown;
  try {
    shown = quotedText(py::repr(value).cast<std::string>(), "", "");
  } catch (const py::error_already_set&) {
    shown =
        "a " + py::str(value.get_type().attr("__name__")).cast<std::string>();
  }
  std::string message = name + " must be " + must_be + ", got " + shown + ".";
  if (wrong_value) {
    throw py::value_error(message);
  }
  throw py::type_error(message);
}

}  // namespace velmora::python
