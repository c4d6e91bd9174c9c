#include <velmora/core/python/PythonOutputSink.h>

#include <velmora/utils/OutputSink.h>

#include <pybind11/pybind11.h>

#include <omp.h>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

bool interpreterRunning() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0;
#else
  return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0;
#endif
}

class SysStreams final : public OutputSink {
 public:
  void write(OutputStream stream, std::string_view text) override {
    // Past finalisation there is no sys.stdout, and taking the interpreter
    // lock would end the calling thread.
    if (!interpreterRunning()) {
      std::vector<std::pair<OutputStream, std::string>> held;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        held.swap(_held);
        _any_held.store(false, std::memory_order_relaxed);
      }
      for (const auto& [held_stream, held_text] : held) {
        standardStreams().write(held_stream, held_text);
      }
      standardStreams().write(stream, text);
      return;
    }
    // The caller of a parallel region may hold the interpreter lock while it
    // waits for the region's threads: one of them taking the lock would wait
    // forever. Its text goes out with the next write made outside, or at the
    // training loop's next interrupt check.
    if (PyGILState_Check() == 0 && omp_in_parallel() != 0) {
      std::lock_guard<std::mutex> lock(_mutex);
      _held.emplace_back(stream, std::string(text));
      _any_held.store(true, std::memory_order_release);
      return;
    }
    py::gil_scoped_acquire gil;
    deliverHeld();
    put(stream, text);
  }

  // Must hold the interpreter lock.
  void deliverHeld() {
    if (!_any_held.load(std::memory_order_acquire)) {
      return;
    }
    std::vector<std::pair<OutputStream, std::string>> held;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      held.swap(_held);
      _any_held.store(false, std::memory_order_relaxed);
    }
    for (const auto& [held_stream, held_text] : held) {
      put(held_stream, held_text);
    }
  }

 private:
  // Writes and flushes as print(..., flush=True) does. Must hold the
  // interpreter lock.
  void put(OutputStream stream, std::string_view text) {
    // A Python error already pending in the caller stays pending.
    py::error_scope pending;
    PyObject* file =
        PySys_GetObject(stream == OutputStream::Out ? "stdout" : "stderr");
    // A stream that failed was reported once; the text is dropped until the
    // stream is another object, so a closed pipe does not report at every
    // line of a training that goes on.
    PyObject*& failed = _failed[stream == OutputStream::Out ? 0 : 1];
    if (failed != nullptr) {
      if (failed == file) {
        return;
      }
      Py_CLEAR(failed);
    }
    // print writes nothing where the stream is None or missing.
    if (file == nullptr || file == Py_None) {
      return;
    }
    auto target = py::reinterpret_borrow<py::object>(file);
    try {
      py::object str = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
          text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
      if (!str) {
        throw py::error_already_set();
      }
      target.attr("write")(str);
      // print takes a stream with no flush; so does this.
      py::object flush = py::getattr(target, "flush", py::none());
      if (!flush.is_none()) {
        flush();
      }
    } catch (py::error_already_set& e) {
      // A failing stream must not fail the training that reports through
      // it. Ctrl-C during the write is handed back to the interrupt check.
      if (e.matches(PyExc_KeyboardInterrupt)) {
        PyErr_SetInterrupt();
        return;
      }
      failed = target.release().ptr();
      e.discard_as_unraisable("velmora console output");
    }
  }

  // The stream objects that failed, held so that another object at the same
  // address is never taken for one of them. Touched only under the lock.
  PyObject* _failed[2] = {nullptr, nullptr};
  std::mutex _mutex;
  std::vector<std::pair<OutputStream, std::string>> _held;
  std::atomic<bool> _any_held{false};
};

SysStreams* theSink() {
  // Never destroyed: static destructors that run after the interpreter
  // has gone may still write.
  static auto* sink = new SysStreams();
  return sink;
}

}  // namespace

void installPythonOutputSink() { setOutputSink(theSink()); }

void deliverHeldOutput() { theSink()->deliverHeld(); }

}  // namespace velmora::python
