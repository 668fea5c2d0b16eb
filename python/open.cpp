// Opening, creating and destroying collections: the process lock on nimb.lock, the registry
// of engines by path, and CollectionOption.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include <nanobind/stl/string.h>

#include "convert.h"
#include "engine/persistence.h"
#include "errors.h"
#include "handle.h"
#include "objects.h"
#include "status.h"
#include "util/fs.h"

namespace nimb::py {

ProcessLock::~ProcessLock() { ::close(fd_); }

namespace {

// Every map here is created on first use and never destroyed, so no engine is torn down
// during interpreter shutdown.
struct LockEntry {
  std::weak_ptr<ProcessLock> lock;
  bool exclusive = false;
};

std::mutex& locks_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::unordered_map<std::string, LockEntry>& lock_files() {
  static auto* map = new std::unordered_map<std::string, LockEntry>;
  return *map;
}
std::mutex& collections_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::unordered_map<std::string, std::shared_ptr<SharedEngine>>& collections() {
  static auto* map = new std::unordered_map<std::string, std::shared_ptr<SharedEngine>>;
  return *map;
}

// A string as a double-quoted literal with escapes, as the lock messages show paths.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

[[noreturn]] void raise_value(const std::string& message) { throw nb::value_error(message.c_str()); }

// The lock object, and whether it is new: a new lock means no handle of this process held
// the path since the last one went away, so another process may have written to it.
std::pair<std::shared_ptr<ProcessLock>, bool> acquire_process_lock(const std::string& path,
                                                                   bool exclusive) {
  std::lock_guard<std::mutex> guard(locks_mutex());
  auto& map = lock_files();
  auto it = map.find(path);
  if (it != map.end()) {
    if (std::shared_ptr<ProcessLock> alive = it->second.lock.lock()) {
      if (!exclusive || it->second.exclusive) return {alive, false};
      raise_value("Collection at " + debug_quoted(path) +
                  " is already open as read-only in this process. Close all read-only handles "
                  "before opening for writing.");
    }
  }
  if (Status s = fs::create_dirs(path); !s.ok()) {
    py_internal_err("create_dir_all failed: " + s.error().message);
  }
  std::string lock_path = fs::join(path, "nimb.lock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    py_internal_err("open lock file " + debug_quoted(lock_path) + " failed: " + fs::os_error_text(errno));
  }
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    std::string err = fs::os_error_text(errno);
    ::close(fd);
    if (exclusive) {
      raise_value("Collection at " + debug_quoted(path) + " is already open by another process (flock error: " +
                  err + "). Close all other processes before reopening.");
    }
    raise_value("Collection at " + debug_quoted(path) + " is locked for writing by another process (flock error: " +
                err + "). Wait for the writer to finish before reading.");
  }
  auto lock = std::make_shared<ProcessLock>(fd);
  map[path] = LockEntry{lock, exclusive};
  return {lock, true};
}

DurabilityMode parse_durability_mode(const std::string& mode) {
  if (mode == "always") return DurabilityMode::kAlways;
  if (mode == "interval") return DurabilityMode::kInterval;
  if (mode == "manual") return DurabilityMode::kManual;
  raise_value("durability_mode must be one of: always, interval, manual");
}

std::shared_ptr<SharedEngine> registered_engine(const std::string& path) {
  std::lock_guard<std::mutex> guard(collections_mutex());
  auto it = collections().find(path);
  return it == collections().end() ? nullptr : it->second;
}

void register_engine(const std::string& path, std::shared_ptr<SharedEngine> engine) {
  std::lock_guard<std::mutex> guard(collections_mutex());
  collections()[path] = std::move(engine);
}

void set_options(Collection& c, uint32_t segment_num, bool read_only, bool enable_mmap) {
  c.segment_num = segment_num;
  c.read_only = read_only;
  c.enable_mmap = enable_mmap;
}

// Installs a freshly loaded or created engine under path. When the path is already
// registered, the registered engine's state is replaced in place (under its write lock), so
// that every handle of the process keeps writing through one engine and one lock: two
// engines over one directory would each checkpoint without the other's writes.
template <typename Make>
std::shared_ptr<SharedEngine> install_engine(const std::string& path, Make make,
                                             uint32_t segment_num, bool read_only,
                                             bool enable_mmap) {
  if (std::shared_ptr<SharedEngine> existing = registered_engine(path)) {
    auto guard = write_lock(*existing);
    // Built under the lock, so no write through another handle can land between reading the
    // directory and replacing the state.
    Collection fresh = make();
    set_options(fresh, segment_num, read_only, enable_mmap);
    existing->engine = std::move(fresh);
    return existing;
  }
  Collection fresh = make();
  set_options(fresh, segment_num, read_only, enable_mmap);
  auto engine = std::make_shared<SharedEngine>(std::move(fresh));
  register_engine(path, engine);
  return engine;
}

struct OpenArgs {
  std::string path;
  std::string mode_text;  // checked when the call runs, before anything on disk is touched
  DurabilityMode mode = DurabilityMode::kAlways;
  size_t checkpoint_interval;
  std::optional<uint64_t> max_wal_ops;
  std::optional<uint64_t> max_wal_bytes;
};

nb::object make_handle(OpenArgs a, std::shared_ptr<SharedEngine> engine,
                       std::shared_ptr<ProcessLock> lock, bool read_only) {
  PyCollection h;
  h.max_wal_ops = a.max_wal_ops;
  h.max_wal_bytes = a.max_wal_bytes;
  h.path = std::move(a.path);
  h.durability_mode = a.mode;
  h.engine = std::move(engine);
  h.counters = std::make_shared<HandleCounters>();
  h.process_lock = std::move(lock);
  h.checkpoint_interval = a.checkpoint_interval;
  h.read_only = read_only;
  return nb::cast(std::move(h));
}

nb::object open_impl(OpenArgs a, bool read_only, bool enable_mmap, bool reload) {
  a.mode = parse_durability_mode(a.mode_text);
  auto [lock, fresh_lock] = acquire_process_lock(a.path, !read_only);
  std::shared_ptr<SharedEngine> engine;
  // A registered engine is reused only while this process has held the path's lock since
  // it was loaded; otherwise the directory may hold writes of another process and is read
  // again (in place).
  if (!reload && !fresh_lock) {
    engine = registered_engine(a.path);
    if (engine) {
      auto guard = write_lock(*engine);
      set_options(engine->engine, 0, read_only, enable_mmap);
    }
  }
  if (!engine) {
    const std::string& path = a.path;
    engine = install_engine(
        path, [&] { return unwrap(load_from_path(path)); }, 0, read_only, enable_mmap);
  }
  return make_handle(std::move(a), std::move(engine), std::move(lock), read_only);
}

nb::object create_and_open_impl(OpenArgs a, const CollectionSchema& schema,
                                const PyCollectionOption& option) {
  a.mode = parse_durability_mode(a.mode_text);
  std::shared_ptr<ProcessLock> lock = acquire_process_lock(a.path, true).first;
  const std::string& path = a.path;
  auto make = [&]() -> Collection {
    if (holds_collection(path)) return unwrap(load_from_path(path));
    Collection fresh(CollectionSchema{schema.name, schema.fields, schema.vectors});
    unwrap(init_storage(fresh, path));
    return fresh;
  };
  std::shared_ptr<SharedEngine> engine =
      install_engine(path, make, option.segment_num, option.read_only, option.enable_mmap);
  return make_handle(std::move(a), std::move(engine), std::move(lock), option.read_only);
}

void destroy_impl(const std::string& path) {
  std::shared_ptr<SharedEngine> removed;
  {
    std::lock_guard<std::mutex> guard(collections_mutex());
    auto it = collections().find(path);
    if (it != collections().end()) {
      removed = std::move(it->second);
      collections().erase(it);
    }
  }
  if (removed) {
    auto guard = write_lock(*removed);
    removed->destroyed = true;
  }
  {
    std::lock_guard<std::mutex> guard(locks_mutex());
    lock_files().erase(path);
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  std::filesystem::remove_all(path, ec);
  if (ec) py_internal_err("failed to destroy collection: " + fs::os_error_text(ec.value()));
}

// Argument readers of the module functions.
constexpr const char* kCreate = "create_and_open()";
constexpr const char* kOpen = "open()";

// A path with a NUL byte would be cut short by the operating system and name another
// directory (destroy would remove it), so it is refused like Python's os functions do.
std::string path_arg(nb::handle h, const char* func) {
  std::string path = arg_str(h, ArgName{func, "path"});
  if (path.find('\0') != std::string::npos) {
    throw nb::value_error((std::string(func) + " argument 'path': embedded null byte").c_str());
  }
  return path;
}

OpenArgs common_args(const char* func, nb::handle path, nb::handle durability_mode,
                     nb::handle checkpoint_interval, nb::handle max_wal_ops,
                     nb::handle max_wal_bytes) {
  OpenArgs a;
  a.path = path_arg(path, func);
  a.mode_text = arg_str(durability_mode, ArgName{func, "durability_mode"});
  a.checkpoint_interval = arg_u64(checkpoint_interval, ArgName{func, "checkpoint_interval"});
  a.max_wal_ops = arg_opt_u64(max_wal_ops, ArgName{func, "max_wal_ops"});
  a.max_wal_bytes = arg_opt_u64(max_wal_bytes, ArgName{func, "max_wal_bytes"});
  return a;
}

const PyCollectionOption* option_arg(nb::handle h, const char* func) {
  if (h.is_none()) return nullptr;
  if (!nb::isinstance<PyCollectionOption>(h)) {
    raise_arg_type_error(ArgName{func, "option"}, "a CollectionOption or None", h);
  }
  return &nb::cast<const PyCollectionOption&>(h);
}

// The call of create_and_open / create_and_open_status after argument conversion.
auto create_call(nb::handle path, nb::handle schema, nb::handle option, nb::handle durability_mode,
                 nb::handle checkpoint_interval, nb::handle max_wal_ops, nb::handle max_wal_bytes) {
  OpenArgs a = common_args(kCreate, path, durability_mode, checkpoint_interval, max_wal_ops,
                           max_wal_bytes);
  if (!nb::isinstance<PyCollectionSchema>(schema)) {
    raise_arg_type_error(ArgName{kCreate, "schema"}, "a CollectionSchema", schema);
  }
  const CollectionSchema& s = nb::cast<const PyCollectionSchema&>(schema).schema;
  const PyCollectionOption* opt = option_arg(option, kCreate);
  PyCollectionOption o = opt != nullptr ? *opt : PyCollectionOption{};
  return [a = std::move(a), s, o]() mutable { return create_and_open_impl(std::move(a), s, o); };
}

auto open_call(nb::handle path, nb::handle option, nb::handle reload, nb::handle durability_mode,
               nb::handle checkpoint_interval, nb::handle max_wal_ops, nb::handle max_wal_bytes) {
  OpenArgs a = common_args(kOpen, path, durability_mode, checkpoint_interval, max_wal_ops,
                           max_wal_bytes);
  const PyCollectionOption* opt = option_arg(option, kOpen);
  PyCollectionOption o = opt != nullptr ? *opt : PyCollectionOption{};
  bool re = arg_bool(reload, ArgName{kOpen, "reload"});
  return [a = std::move(a), o, re]() mutable {
    return open_impl(std::move(a), o.read_only, o.enable_mmap, re);
  };
}

// Both forms convert the arguments first (a wrong type raises TypeError in the _status form
// too), then run the call; the _status form turns what the call raises into a status.
void def_create(nb::module_& m, const char* name, bool status) {
  m.def(
      name,
      [status](nb::handle path, nb::handle schema, nb::handle option, nb::handle durability_mode,
               nb::handle checkpoint_interval, nb::handle max_wal_ops,
               nb::handle max_wal_bytes) -> nb::object {
        auto call = create_call(path, schema, option, durability_mode, checkpoint_interval,
                                max_wal_ops, max_wal_bytes);
        if (!status) return call();
        return result_form<ResultKind::kWithCollection>(call, nb::none());
      },
      nb::arg("path").none(), nb::arg("schema").none(), nb::arg("option").none() = nb::none(),
      nb::arg("durability_mode").none() = "always", nb::arg("checkpoint_interval").none() = 100,
      nb::arg("max_wal_ops").none() = nb::none(), nb::arg("max_wal_bytes").none() = nb::none());
}

void def_open(nb::module_& m, const char* name, bool status) {
  m.def(
      name,
      [status](nb::handle path, nb::handle option, nb::handle reload, nb::handle durability_mode,
               nb::handle checkpoint_interval, nb::handle max_wal_ops,
               nb::handle max_wal_bytes) -> nb::object {
        auto call = open_call(path, option, reload, durability_mode, checkpoint_interval,
                              max_wal_ops, max_wal_bytes);
        if (!status) return call();
        return result_form<ResultKind::kWithCollection>(call, nb::none());
      },
      nb::arg("path").none(), nb::arg("option").none() = nb::none(), nb::arg("reload").none() = false,
      nb::arg("durability_mode").none() = "always", nb::arg("checkpoint_interval").none() = 100,
      nb::arg("max_wal_ops").none() = nb::none(), nb::arg("max_wal_bytes").none() = nb::none());
}

uint64_t option_u64(nb::handle h, const char* arg, uint64_t max) {
  if (PyBool_Check(h.ptr()) || !PyLong_Check(h.ptr())) {
    raise_arg_type_error(ArgName{"CollectionOption()", arg}, "an int", h);
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  unsigned long long u = 0;
  if (overflow > 0) {
    u = PyLong_AsUnsignedLongLong(h.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
  } else if (overflow < 0 || v < 0) {
    PyErr_SetString(PyExc_OverflowError,
                    (std::string("CollectionOption() argument '") + arg + "' must not be negative").c_str());
    throw nb::python_error();
  } else {
    u = static_cast<unsigned long long>(v);
  }
  if (u > max) {
    PyErr_SetString(PyExc_OverflowError,
                    (std::string("CollectionOption() argument '") + arg + "' is too large").c_str());
    throw nb::python_error();
  }
  return u;
}

}  // namespace

void register_open_functions(nb::module_& m) {
  def_create(m, "create_and_open", false);
  def_open(m, "open", false);
  def_create(m, "create_and_open_status", true);
  def_open(m, "open_status", true);
  m.def(
      "destroy", [](nb::handle path) { destroy_impl(path_arg(path, "destroy()")); },
      nb::arg("path").none());
  m.def(
      "destroy_status",
      [](nb::handle path) {
        std::string p = path_arg(path, "destroy_status()");
        return status_form([&] { destroy_impl(p); });
      },
      nb::arg("path").none());
}

void destroy_path(const std::string& path) { destroy_impl(path); }

void register_collection_option(nb::module_& m) {
  nb::class_<PyCollectionOption>(m, "CollectionOption", "Options for opening a collection.")
      .def(
          "__init__",
          [](PyCollectionOption* self, nb::handle read_only, nb::handle enable_mmap,
             nb::handle index_cache_size, nb::handle max_doc_id, nb::handle segment_num,
             nb::handle latency_mode) {
            constexpr const char* kFunc = "CollectionOption()";
            PyCollectionOption o;
            o.read_only = arg_bool(read_only, ArgName{kFunc, "read_only"});
            o.enable_mmap = arg_bool(enable_mmap, ArgName{kFunc, "enable_mmap"});
            uint64_t cache = option_u64(index_cache_size, "index_cache_size", UINT64_MAX);
            uint64_t max_doc = option_u64(max_doc_id, "max_doc_id", UINT64_MAX);
            o.segment_num = static_cast<uint32_t>(option_u64(segment_num, "segment_num", UINT32_MAX));
            bool latency = arg_bool(latency_mode, ArgName{kFunc, "latency_mode"});
            std::string ignored;
            auto add = [&](bool on, const char* name) {
              if (!on) return;
              if (!ignored.empty()) ignored += ", ";
              ignored += name;
            };
            add(cache != 0, "index_cache_size");
            add(max_doc != 0, "max_doc_id");
            add(latency, "latency_mode");
            if (!ignored.empty()) {
              std::string message =
                  "CollectionOption: the following fields are accepted for API compatibility but "
                  "are not yet applied in nimb-native: " +
                  ignored + ". They will be ignored.";
              if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw nb::python_error();
            }
            new (self) PyCollectionOption(o);
          },
          nb::arg("read_only").none() = false, nb::arg("enable_mmap").none() = true,
          nb::arg("index_cache_size").none() = 0, nb::arg("max_doc_id").none() = 0, nb::arg("segment_num").none() = 0,
          nb::arg("latency_mode").none() = false,
          nb::sig("def __init__(self, read_only: bool = False, enable_mmap: bool = True, "
                  "index_cache_size: int = 0, max_doc_id: int = 0, segment_num: int = 0, "
                  "latency_mode: bool = False) -> None"))
      .def_ro("read_only", &PyCollectionOption::read_only)
      .def_ro("enable_mmap", &PyCollectionOption::enable_mmap)
      .def_ro("segment_num", &PyCollectionOption::segment_num);
  m.attr("CollectionOption").attr("__signature__") =
      "(read_only=False, enable_mmap=True, index_cache_size=0, max_doc_id=0, segment_num=0, "
      "latency_mode=False)";
}

nb::object collection_option_to_py(const Collection& engine) {
  return nb::cast(PyCollectionOption{engine.read_only, engine.enable_mmap, engine.segment_num});
}

}  // namespace nimb::py
