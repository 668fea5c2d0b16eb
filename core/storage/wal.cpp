// Write-ahead log records, append with flush, replay with the torn-tail rule, and pruning.
#include "storage/wal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "engine/collection.h"
#include "model/json_writer.h"
#include "util/crash_point.h"
#include "util/fs.h"
#include "util/unicode_space.h"

namespace nimb {
namespace {

constexpr std::string_view kOpNames[] = {"insert", "upsert", "update", "delete"};

// Closes a file descriptor on scope exit.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A segment whose last append was torn (no final line feed) would leave the next record on
// the same line. Before appending, complete the tail: keep it (add the line feed) when it is a
// whole record, which replay already applied, or cut it off when it is not.
Status repair_torn_tail(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fs::os_error(errno);
  if (st.st_size == 0) return Status::OK();
  char last;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return fs::os_error(errno);
  if (last == '\n') return Status::OK();
  std::string content(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd, content.data(), content.size(), 0) != st.st_size) return fs::os_error(errno);
  size_t line_start = content.rfind('\n');
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  if (parse_wal_record(content.substr(line_start)).ok()) return fs::write_all(fd, "\n");
  if (::ftruncate(fd, static_cast<off_t>(line_start)) != 0) return fs::os_error(errno);
  return Status::OK();
}

// Parses "wal-<digits>.jsonl" (an optional '+' allowed before the digits).
std::optional<uint64_t> segment_number(std::string_view name) {
  constexpr std::string_view kPrefix = "wal-", kSuffix = ".jsonl";
  if (name.size() < 11 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - 10);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string wal_file_name(uint64_t seq) { return "wal-" + std::to_string(seq) + ".jsonl"; }

std::string wal_record_to_json(const WalRecord& record) {
  std::string out;
  JsonWriter w(&out, false);
  w.begin_object();
  w.key("op");
  w.string(kOpNames[static_cast<int>(record.op)]);
  if (!record.token.empty()) {
    w.key("token");
    w.string(record.token);
  }
  if (record.op == WalOp::kDelete) {
    w.key("ids");
    w.begin_array();
    for (const auto& id : record.ids) w.string(id);
    w.end_array();
    w.end_object();
    return out;
  }
  w.key("docs");
  if (record.docs.size() < 512) {
    write_docs(w, record.docs);
    w.end_object();
    return out;
  }
  // Large batches: serialise the documents on all cores and splice the array in.
  // The pieces are kept until the end, so the record is copied into one buffer of its exact
  // size once instead of growing by doubling.
  std::vector<std::string> pieces;
  write_docs_in_parts(
      record.docs.size(), [&](size_t i) -> const Doc& { return record.docs[i]; }, false,
      [&](std::string&& piece) {
        pieces.push_back(std::move(piece));
        return true;
      });
  size_t total = out.size() + 1;
  for (const std::string& p : pieces) total += p.size();
  out.reserve(total);
  for (std::string& p : pieces) {
    out += p;
    std::string().swap(p);
  }
  out.push_back('}');
  return out;
}

Result<WalRecord> parse_wal_record(std::string_view line) {
  NIMB_ASSIGN_OR_RETURN(ParsedJson dom, parse_json_text(line));
  JsonElement e = dom.root();
  NIMB_ASSIGN_OR_RETURN(auto r, RecordFields::read(e, {"op", "docs", "ids", "token"}));
  NIMB_ASSIGN_OR_RETURN(JsonElement op_el, r.required(0));
  NIMB_ASSIGN_OR_RETURN(std::string_view op, read_string(op_el, "op"));
  WalRecord record;
  size_t i = 0;
  while (i < 4 && kOpNames[i] != op) ++i;
  if (i == 4) {
    return NimbError::internal("unknown variant `" + std::string(op) +
                               "`, expected one of `insert`, `upsert`, `update`, `delete`");
  }
  record.op = static_cast<WalOp>(i);
  if (std::optional<JsonElement> token = r.optional_non_null(3)) {
    NIMB_ASSIGN_OR_RETURN(std::string_view t, read_string(*token, "token"));
    record.token = std::string(t);
  }
  if (record.op == WalOp::kDelete) {
    NIMB_ASSIGN_OR_RETURN(JsonElement ids, r.required(2));
    simdjson::dom::array a;
    if (ids.get_array().get(a)) return NimbError::internal("invalid type, expected a sequence");
    record.ids.reserve(a.size());
    for (JsonElement id : a) {
      NIMB_ASSIGN_OR_RETURN(std::string_view s, read_string(id, "ids"));
      record.ids.emplace_back(s);
    }
  } else {
    NIMB_ASSIGN_OR_RETURN(JsonElement docs, r.required(1));
    NIMB_ASSIGN_OR_RETURN(record.docs, docs_from_element(docs));
  }
  return record;
}

Result<uint64_t> append_wal_record(const std::string& dir, const WalRecord& record,
                                   bool full_sync) {
  return append_wal_json(dir, wal_record_to_json(record), full_sync);
}

Result<uint64_t> append_wal_json(const std::string& dir, std::string_view json, bool full_sync) {
  if (auto s = fs::create_dirs(dir); !s.ok()) return fs::with_step("create_dir_all", s.error());
  NIMB_ASSIGN_OR_RETURN(Manifest m, load_or_init_manifest(dir));
  if (m.wal_active_seq == 0) {
    // Replay starts at wal_checkpoint_seq + 1, so segment 0 would never be read back:
    // move appends to segment 1 first.
    m.wal_active_seq = 1;
    NIMB_RETURN_IF_ERROR(save_manifest(dir, m, true));
  }
  std::string path = fs::join(dir, wal_file_name(m.wal_active_seq));
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fs::with_step("open wal segment", fs::os_error(errno));
  FdCloser closer{fd};
  if (auto s = repair_torn_tail(fd); !s.ok()) {
    return fs::with_step("append wal segment", s.error());
  }
  // The record and its line feed go out in one gathered write, so a killed process cannot
  // leave a complete record without its line feed (and the record is not copied to add it).
  if (auto s = fs::write_all_with_newline(fd, json); !s.ok()) {
    return fs::with_step("append wal segment", s.error());
  }
  crash_point("wal_after_write");
  if (full_sync) {
    if (::fsync(fd) != 0) return fs::with_step("fsync wal segment", fs::os_error(errno));
  } else {
    if (::fdatasync(fd) != 0) return fs::with_step("fdatasync wal segment", fs::os_error(errno));
  }
  return static_cast<uint64_t>(json.size() + 1);
}

Status replay_wal_segments(Collection& collection, const std::string& dir, const Manifest& m) {
  if (m.wal_active_seq < m.wal_checkpoint_seq + 1) return Status::OK();
  // Replay must apply every logged write, whatever the options the handle sets later.
  bool read_only = collection.read_only;
  collection.read_only = false;
  Status result = Status::OK();
  for (uint64_t s = m.wal_checkpoint_seq + 1; s <= m.wal_active_seq && result.ok(); ++s) {
    std::string path = fs::join(dir, wal_file_name(s));
    if (!fs::exists(path)) continue;
    auto content = fs::read_file(path);
    if (!content.ok()) {
      result = fs::with_step("read wal segment", std::move(content).error());
      break;
    }
    if (!simdjson::validate_utf8(content->data(), content->size())) {
      result = NimbError::internal("read wal segment failed: stream did not contain valid UTF-8");
      break;
    }
    std::vector<std::string_view> lines;
    std::string_view rest = *content;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      line = trim_unicode_space(line);
      if (!line.empty()) lines.push_back(line);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      auto record = parse_wal_record(lines[i]);
      if (record.ok()) {
        collection.apply_wal_record(std::move(record).value());
        continue;
      }
      bool torn = s == m.wal_active_seq && i + 1 == lines.size() && lines[i].front() == '{' &&
                  lines[i].back() != '}';
      if (!torn) result = fs::with_step("parse wal record", std::move(record).error());
      break;
    }
  }
  collection.read_only = read_only;
  return result;
}

Result<std::vector<WalRecord>> read_wal_records(int fd, uint64_t* offset, bool last_segment) {
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(*offset + text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::with_step("read wal segment", fs::os_error(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  size_t complete = text.rfind('\n');
  complete = complete == std::string::npos ? 0 : complete + 1;
  // An earlier segment is final: a line without its line feed is all the segment will hold.
  if (!last_segment) complete = text.size();
  std::string_view rest(text.data(), complete);
  if (!simdjson::validate_utf8(rest.data(), rest.size())) {
    return NimbError::internal("read wal segment failed: stream did not contain valid UTF-8");
  }
  std::vector<WalRecord> records;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = trim_unicode_space(rest.substr(0, nl));
    const bool ended = nl != std::string_view::npos;
    rest = ended ? rest.substr(nl + 1) : std::string_view();
    if (line.empty()) continue;
    auto record = parse_wal_record(line);
    if (!record.ok()) {
      // The torn tail replay also leaves: the writer was killed while appending it.
      if (!ended && line.front() == '{' && line.back() != '}') break;
      return fs::with_step("parse wal record", std::move(record).error());
    }
    records.push_back(std::move(record).value());
  }
  *offset += complete;
  return records;
}

Status prune_wal_segments(const std::string& dir, const Manifest& m) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fs::with_step("read_dir", fs::os_error(errno));
  Status result = Status::OK();
  std::vector<std::string> doomed;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) result = fs::with_step("read_dir entry", fs::os_error(errno));
      break;
    }
    auto n = segment_number(entry->d_name);
    if (n && *n <= m.wal_checkpoint_seq) doomed.emplace_back(entry->d_name);
  }
  ::closedir(d);
  NIMB_RETURN_IF_ERROR(result);
  for (const auto& name : doomed) {
    if (auto s = fs::remove_file(fs::join(dir, name), false); !s.ok()) {
      return fs::with_step("remove old wal segment", s.error());
    }
  }
  return Status::OK();
}

}  // namespace nimb
