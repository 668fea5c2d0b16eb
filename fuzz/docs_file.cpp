// Fuzz target of the snapshot loader: the input is a documents file, loaded in one range and in
// ranges of one element each, once through the On-Demand pass (with the DOM taking what it
// leaves) and once through the DOM alone; the two passes must agree on the documents and on
// the error, and every range size on whether the load fails and on what a successful one reads.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "storage/persistence.h"

namespace {

struct Loaded {
  bool ok = false;
  std::string message;
  std::vector<nimb::Doc> docs;
};

Loaded load(const std::string& dir, uint64_t range_bytes, bool dom_only) {
  nimb::DocsLoadOptions options;
  options.range_bytes = range_bytes;
  options.workers = 2;
  options.on_demand = dom_only ? nimb::DocsLoadOptions::OnDemand::kNever
                               : nimb::DocsLoadOptions::OnDemand::kAlways;
  Loaded out;
  nimb::Status s = nimb::load_docs_into(
      dir, [&](std::vector<nimb::Doc>&& chunk) {
        for (nimb::Doc& d : chunk) out.docs.push_back(std::move(d));
      },
      options);
  out.ok = s.ok();
  if (!s.ok()) out.message = s.error().message;
  return out;
}

// One directory per process, emptied for every input.
const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimb-fuzz-docs-XXXXXX").string();
    nimb::fuzz::require(::mkdtemp(tmpl.data()) != nullptr, "a scratch directory");
    std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = scratch_dir();
  std::ofstream(dir + "/docs.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const Loaded whole = load(dir, uint64_t{1} << 40, true);
  for (uint64_t range_bytes : {uint64_t{1} << 40, uint64_t{1}}) {
    const Loaded dom = load(dir, range_bytes, true);
    const Loaded fast = load(dir, range_bytes, false);
    nimb::fuzz::require(fast.ok == dom.ok && fast.message == dom.message,
                        "the On-Demand pass fails exactly where the DOM does");
    // A failed load hands over the ranges before the failing one, so only loads of the same
    // ranges deliver the same prefix.
    nimb::fuzz::require(fast.docs == dom.docs, "the On-Demand pass reads what the DOM reads");
    // Which fault decides the message may depend on the ranges (a fault inside an earlier
    // range wins over one the scan finds later), but not whether the load fails.
    nimb::fuzz::require(dom.ok == whole.ok, "ranges of any size fail alike");
    nimb::fuzz::require(!dom.ok || dom.docs == whole.docs, "ranges of any size load alike");
  }
  return 0;
}
