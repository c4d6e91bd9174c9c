#pragma once

#include <string_view>

namespace velmora {

// Where the library's console text goes: progress bars and lines to the
// output stream, warnings and diagnostics to the error stream. Every such
// write in the library goes through writeOut or writeErr, so a host (the
// Python module) can send all of it to its own streams by installing one
// sink.
enum class OutputStream { Out, Err };

class OutputSink {
 public:
  virtual ~OutputSink() = default;

  // Writes the text and flushes it. May be called from any thread.
  virtual void write(OutputStream stream, std::string_view text) = 0;
};

// The default: the process's std::cout and std::cerr, one write at a time.
OutputSink& standardStreams();

// Installs the sink every later write goes to; it must outlive them.
// nullptr restores the default.
void setOutputSink(OutputSink* sink);

// The text as given: callers add their own line ends.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

}  // namespace velmora
