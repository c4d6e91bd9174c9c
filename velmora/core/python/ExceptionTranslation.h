#pragma once

namespace velmora::python {

// Installs the module's one translation of C++ exceptions into Python ones.
// Each keeps the Python class pybind11 would give it and its whole text;
// bytes of the text that are not UTF-8 (a Latin-1 CSV row, JSON that was
// never scrambled, a damaged name in a model file) become U+FFFD instead of
// emptying the message.
void registerExceptionTranslation();

}  // namespace velmora::python
