// The engine's progress lines on the Python logger "nimb". The engine may report from any
// thread, with or without the interpreter lock, so its lines wait in a queue; a daemon thread
// writes them while an operation runs, and every Collection method and open call writes
// what is left before it returns, so a caller sees an operation's lines when it returns.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace nimb::py {

// Installs the engine's sink and starts the writer thread (module initialisation).
void register_log_bridge(nb::module_& m);

// Writes the queued lines to the logger; the caller holds the interpreter lock. Never
// raises: a failing handler is the logging module's business.
void drain_log_lines();

// Drains on scope exit, exceptions included.
struct DrainLogLines {
  DrainLogLines() = default;
  DrainLogLines(const DrainLogLines&) = delete;
  DrainLogLines& operator=(const DrainLogLines&) = delete;
  ~DrainLogLines() { drain_log_lines(); }
};

}  // namespace nimb::py
