// JSON form and load/save of the manifest.
#include "storage/manifest.h"

#include "storage/layout.h"
#include "storage/persistence.h"
#include "model/json_reader.h"
#include "model/json_writer.h"
#include "util/fs.h"

namespace nimb {

// The four counters go out in a fixed order as unsigned numbers; save_manifest asks for the pretty
// form.
std::string manifest_to_json(const Manifest& m, bool pretty) {
  std::string out;
  JsonWriter w(&out, pretty);
  w.begin_object();
  w.key("wal_active_seq");
  w.uint(m.wal_active_seq);
  w.key("wal_checkpoint_seq");
  w.uint(m.wal_checkpoint_seq);
  w.key("wal_ops_since_checkpoint");
  w.uint(m.wal_ops_since_checkpoint);
  w.key("wal_bytes_since_checkpoint");
  w.uint(m.wal_bytes_since_checkpoint);
  w.end_object();
  return out;
}

Result<Manifest> parse_manifest(std::string_view text) {
  NIMB_ASSIGN_OR_RETURN(ParsedJson dom, parse_json_text(text));
  JsonElement e = dom.root();
  // The four names read here, the slots and the names below are matched by position, since
  // required(i) is asked by index; all three lists must keep the same order.
  NIMB_ASSIGN_OR_RETURN(auto r, RecordFields::read(e, {"wal_active_seq", "wal_checkpoint_seq",
                                                       "wal_ops_since_checkpoint",
                                                       "wal_bytes_since_checkpoint"}));
  Manifest m;
  uint64_t* slots[] = {&m.wal_active_seq, &m.wal_checkpoint_seq, &m.wal_ops_since_checkpoint,
                       &m.wal_bytes_since_checkpoint};
  const char* names[] = {"wal_active_seq", "wal_checkpoint_seq", "wal_ops_since_checkpoint",
                         "wal_bytes_since_checkpoint"};
  for (size_t i = 0; i < 4; ++i) {
    NIMB_ASSIGN_OR_RETURN(JsonElement v, r.required(i));
    // The counters are read as unsigned numbers, and any failure returns before the manifest is
    // filled.
    NIMB_ASSIGN_OR_RETURN(*slots[i], read_unsigned(v, names[i]));
  }
  return m;
}

Status save_manifest(const std::string& dir, const Manifest& m, bool sync) {
  return atomic_write(fs::join(dir, layout::kManifestFile), manifest_to_json(m, true), sync);
}

Result<Manifest> load_or_init_manifest(const std::string& dir) {
  std::string path = fs::join(dir, layout::kManifestFile);
  // With no manifest on disk, an all-zero one is written and synced first, so the next load reads
  // it instead of creating another.
  if (!fs::exists(path)) {
    Manifest fresh;
    NIMB_RETURN_IF_ERROR(save_manifest(dir, fresh, true));
    return fresh;
  }
  auto text = fs::read_file(path);
  // Read and parse failures are tagged with separate steps, so the error names which of the two
  // went wrong.
  if (!text.ok()) return fs::with_step("read manifest", std::move(text).error());
  auto m = parse_manifest(*text);
  if (!m.ok()) return fs::with_step("parse manifest", std::move(m).error());
  return m;
}

}  // namespace nimb
