#pragma once

namespace velmora::python {

// Sends the library's console text (OutputSink) to Python's sys.stdout and
// sys.stderr, looked up at each write, so redirect_stdout, notebooks and
// captured streams see it. Installed once, at import.
void installPythonOutputSink();

// Writes out the text that threads without the interpreter lock (those of a
// parallel region) left for later. Must run with the lock held; the
// training loop's interrupt check calls it, so such text (a log line, a
// warning) is not kept until the next write.
void deliverHeldOutput();

}  // namespace velmora::python
