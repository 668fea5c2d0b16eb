#include "log_bridge.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "util/progress.h"

namespace nimb::py {
namespace {

struct Queue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::pair<int, std::string>> lines;
  bool stop = false;  // the interpreter is exiting: the writer thread returns
};

// Never destroyed: engine threads may still report while the interpreter shuts down.
Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

constexpr size_t kMaxQueued = 10000;  // lines beyond this are dropped until the next write

std::deque<std::pair<int, std::string>> take_all() {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mu);
  return std::exchange(q.lines, {});
}

void write_lines(std::deque<std::pair<int, std::string>> lines) {
  if (lines.empty()) return;
  // The error being handled (if any) is kept across the calls into logging.
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  try {
    nb::object logger = nb::module_::import_("logging").attr("getLogger")("nimb");
    for (auto& [level, text] : lines) {
      if (nb::cast<bool>(logger.attr("isEnabledFor")(level))) {
        logger.attr("log")(level, nb::str(text.data(), text.size()));
      }
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("nimb log line");
  } catch (...) {
  }
  PyErr_Restore(type, value, trace);
}

// Takes the queued lines and writes them, one writer at a time so lines keep their order
// even when a handler lets go of the interpreter lock while it writes. The caller holds the
// interpreter lock; it is let go while waiting for another writer.
void take_and_write() {
  static std::mutex* writer = new std::mutex();
  std::unique_lock<std::mutex> turn(*writer, std::try_to_lock);
  if (!turn.owns_lock()) {
    nb::gil_scoped_release release;
    turn.lock();
  }
  write_lines(take_all());
}

// The writer thread's body: waits for lines without the interpreter lock, writes them with it.
void pump() {
  for (;;) {
    bool stop = false;
    {
      nb::gil_scoped_release release;
      Queue& q = queue();
      std::unique_lock<std::mutex> lock(q.mu);
      q.ready.wait(lock, [&] { return !q.lines.empty() || q.stop; });
      stop = q.stop;
    }
    take_and_write();
    if (stop) return;
  }
}

// At exit, before the interpreter finalises: the writer thread is told to return and joined,
// so it never waits for the interpreter lock while the interpreter is being torn down (which
// would end the thread in the middle of C++ frames).
void stop_pump(nb::handle thread) {
  Queue& q = queue();
  {
    std::lock_guard<std::mutex> lock(q.mu);
    q.stop = true;
  }
  q.ready.notify_all();
  thread.attr("join")(5.0);
  drain_log_lines();
}

}  // namespace

void drain_log_lines() {
  if (!logging_enabled()) return;
  {
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.lines.empty()) return;
  }
  take_and_write();
}

void register_log_bridge(nb::module_& m) {
  set_log_sink([](LogLevel level, std::string text) {
    Queue& q = queue();
    {
      std::lock_guard<std::mutex> lock(q.mu);
      if (q.lines.size() >= kMaxQueued) return;
      q.lines.emplace_back(static_cast<int>(level), std::move(text));
    }
    q.ready.notify_one();
  });
  // The logger is quiet unless the application configures logging.
  nb::object logging = nb::module_::import_("logging");
  logging.attr("getLogger")("nimb").attr("addHandler")(logging.attr("NullHandler")());
  m.def("_log_pump", &pump, "Writes the engine's progress lines (runs on its own thread).");
  nb::object threading = nb::module_::import_("threading");
  nb::object thread = threading.attr("Thread")(
      nb::arg("target") = m.attr("_log_pump"), nb::arg("name") = "nimb-log", nb::arg("daemon") = true);
  thread.attr("start")();
  m.def("_log_pump_stop", &stop_pump, "Stops the progress-line writer (runs at exit).");
  nb::module_::import_("atexit").attr("register")(m.attr("_log_pump_stop"), thread);
}

}  // namespace nimb::py
