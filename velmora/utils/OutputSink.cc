/*
 * Routes console text to the sink held in one process-wide atomic pointer, or to the standard
 * streams while that pointer is null. Each write loads the pointer anew, so a switch applies from
 * the next write on, while a write already under way finishes on the old sink.
 */
#include <velmora/utils/OutputSink.h>

#include <atomic>
#include <iostream>
#include <mutex>

namespace velmora {

namespace {

class StandardStreams final : public OutputSink {
 public:
  void write(OutputStream stream, std::string_view text) override {
    // One lock, so lines written from several threads never interleave.
    std::lock_guard<std::mutex> lock(_mutex);
    std::ostream& out = stream == OutputStream::Out ? std::cout : std::cerr;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
  }

 private:
  std::mutex _mutex;
};

std::atomic<OutputSink*>& installed() {
  static std::atomic<OutputSink*> sink{nullptr};
  return sink;
}

void write(OutputStream stream, std::string_view text) {
  // Pairs with the release store in setOutputSink: a thread that sees the pointer also sees what
  // was written to the sink before it was installed.
  OutputSink* sink = installed().load(std::memory_order_acquire);
  if (sink == nullptr) {
    sink = &standardStreams();
  }
  sink->write(stream, text);
}

}  // namespace

OutputSink& standardStreams() {
  // Never destroyed: writes may come from other static destructors.
  static auto* streams = new StandardStreams();
  return *streams;
}

void setOutputSink(OutputSink* sink) {
  installed().store(sink, std::memory_order_release);
}

void writeOut(std::string_view text) { write(OutputStream::Out, text); }

void writeErr(std::string_view text) { write(OutputStream::Err, text); }

}  // namespace velmora
