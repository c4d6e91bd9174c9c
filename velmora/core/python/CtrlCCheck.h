#pragma once

namespace velmora::python {

// The interrupt check of every trainer started from Python: runs the signal
// handlers of signals that arrived since the last check and rethrows what a
// handler raised (KeyboardInterrupt for Ctrl-C) as the pending Python error.
// Must run with the interpreter lock held.
struct CtrlCCheck {
  void operator()() const;
};

}  // namespace velmora::python
