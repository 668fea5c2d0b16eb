// init/get_config and their process-wide state, require_module, and the functions that set
// and read the segmenter's dictionary directory.
#include "config.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "index/fulltext/shared_segmenter.h"
#include "util/worker_pool.h"

namespace nimb::py {
namespace {

// The keyword arguments of the latest init call, in the order given.
struct GlobalConfig {
  std::mutex mu;
  // Cleared and refilled by every init call while mu is held; get_config copies it under the same
  // lock, so keys come back in the order init received them.
  std::vector<std::pair<std::string, Json>> values;
};

GlobalConfig& global_config() {
  // Allocated once and never freed, so no static destructor can tear the mutex down while another
  // thread still uses it at exit.
  static GlobalConfig* config = new GlobalConfig;  // lives as long as the process
  return *config;
}

std::mutex& memory_limit_mutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
uint64_t g_memory_limit_mb = 0;  // guarded by memory_limit_mutex()

// Takes the config lock without holding the interpreter lock while waiting, so a thread
// inside init that needs the interpreter cannot deadlock against a waiter.
std::unique_lock<std::mutex> lock_config() {
  std::unique_lock<std::mutex> lock(global_config().mu, std::defer_lock);
  // An uncontended caller takes the lock without touching the interpreter lock; only a blocked
  // caller releases it while it waits.
  if (!lock.try_lock()) {
    nb::gil_scoped_release release;
    lock.lock();
  }
  return lock;
}

void init(nb::kwargs kwargs) {
  std::vector<std::string> advisory;
  {
    std::unique_lock<std::mutex> lock = lock_config();
    GlobalConfig& config = global_config();
    // Each call replaces the stored keys, but settings applied by an earlier call, such as the
    // memory limit, stay in force when this call omits them.
    config.values.clear();
    for (auto [key, value] : kwargs) {
      std::string name = nb::cast<std::string>(key);
      // A value that cannot convert raises out of init, leaving only the entries stored before it.
      Json json = py_to_json(value);
      // query_threads is applied only when it reads as an unsigned number above zero; any other
      // value, such as 0, is stored but changes nothing.
      if (name == "query_threads" && json.is_unsigned() && json.as_unsigned() > 0) {
        (void)request_worker_threads(json.as_unsigned());
      } else if (name == "memory_limit_mb" && json.is_unsigned()) {
        // A separate mutex lets memory_limit_mb() readers avoid the config lock, which init holds
        // while running Python conversions.
        std::lock_guard<std::mutex> limit(memory_limit_mutex());
        g_memory_limit_mb = json.as_unsigned();
      } else if (name == "log_level" || name == "log_type") {
        advisory.push_back(name);
      }
      // Every key is stored, whether it was applied or not.
      config.values.emplace_back(std::move(name), std::move(json));
    }
  }
  // Warned after unlocking: the warning runs Python code that may read the configuration.
  if (advisory.empty()) return;
  std::string names;
  // Joins the names with commas, e.g. log_level then log_type gives "log_level, log_type".
  for (const std::string& n : advisory) names += (names.empty() ? "" : ", ") + n;
  const std::string message =
      "nimb.init(): the following parameters are accepted but not yet applied in nimb-native: " +
      names + ". They are stored for inspection via get_config() only.";
  // When warnings are turned into errors this raises, after the configuration is already stored.
  nb::module_::import_("warnings").attr("warn")(message);
}

nb::dict get_config() {
  std::vector<std::pair<std::string, Json>> values;
  {
    std::unique_lock<std::mutex> lock = lock_config();
    // Copied under the lock and turned into Python objects only after the lock is released.
    values = global_config().values;
  }
  nb::dict out;
  for (const auto& [key, value] : values) out[key.c_str()] = json_to_py(value);
  return out;
}

void require_module(const std::string& module_name, const std::string& install_hint) {
  PyObject* module = PyImport_ImportModule(module_name.c_str());
  if (module != nullptr) {
    Py_DECREF(module);
    return;
  }
  // Any import failure, including an error raised while the module itself runs, is discarded and
  // replaced by the ImportError below.
  PyErr_Clear();
  std::string message = "'" + module_name + "' is required but not installed.";
  if (!install_hint.empty()) message += " Install it with: " + install_hint;
  PyErr_SetString(PyExc_ImportError, message.c_str());
  throw nb::python_error();
}

void set_default_jieba_dict_dir(nb::handle path_obj) {
  const std::string path = path_arg(path_obj, "set_default_jieba_dict_dir()");
  Status s = Status::OK();
  {
    // The interpreter lock is released while the directory is set, so other Python threads keep
    // running; a failing Status becomes ValueError.
    nb::gil_scoped_release release;
    s = set_jieba_dict_dir(path);
  }
  if (!s.ok()) throw nb::value_error(s.error().message.c_str());
}

}  // namespace

uint64_t memory_limit_mb() {
  std::lock_guard<std::mutex> lock(memory_limit_mutex());
  return g_memory_limit_mb;
}

void register_config_functions(nb::module_& m) {
  m.def("init", &init,
        "Initializes global configuration (logging, threads, memory limits).\n\n"
        "Applied keys: query_threads (size of the global worker thread pool; a positive\n"
        "integer, honoured only by a first request made before the pool starts, at most 256\n"
        "threads) and memory_limit_mb "
        "(memory budget consulted by index building). Advisory keys, stored only: log_level,\n"
        "log_type. Any other key is stored silently.");
  m.def("get_config", &get_config, "Returns the current global configuration as a Python dict.");
  m.def("require_module", &require_module, nb::arg("module_name"), nb::arg("install_hint") = "",
        "Checks that a Python module is importable and raises `ImportError` if not.");
  // .none() lets None reach path_arg, which then rejects it with a TypeError naming the argument.
  m.def("set_default_jieba_dict_dir", &set_default_jieba_dict_dir, nb::arg("path").none(),
        "Sets the directory holding the Chinese segmenter's word-frequency dictionary\n"
        "(dict.txt). Call it before any such tokenisation.");
  m.def(
      "get_default_jieba_dict_dir", []() { return get_jieba_dict_dir(); },
      "Returns the directory of the Chinese segmenter's dictionary, or None when the\n"
      "built-in dictionary is in use.");
}

}  // namespace nimb::py
