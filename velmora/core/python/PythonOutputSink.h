#pragma once

namespace velmora::python {

// Sends the library's console text (OutputSink) to Python's sys.stdout and
// sys.stderr, looked up at each write, so redirect_stdout, notebooks and
// captured streams see it. Installed once, at import.
void installPythonOutputSink();

}  // namespace velmora::python
