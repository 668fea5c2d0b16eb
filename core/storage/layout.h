// File names of a collection directory. Layout: schema.json, docs.json or docs-0..K-1.json,
// inverted_indexes.json, fts_indexes.json, manifest.json, wal-N.jsonl, <stem>.tmp, nimb.lock,
// schema_change.json while a column change is being made durable, and docs_append.json while
// a checkpoint extends documents files in place, and write_tokens.json while the collection
// remembers writes that carried a token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimb::layout {

inline constexpr std::string_view kSchemaFile = "schema.json";
inline constexpr std::string_view kDocsFile = "docs.json";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kInvertedIndexesFile = "inverted_indexes.json";
inline constexpr std::string_view kFtsIndexesFile = "fts_indexes.json";
inline constexpr std::string_view kLockFile = "nimb.lock";
inline constexpr std::string_view kSchemaChangeFile = "schema_change.json";
inline constexpr std::string_view kDocsAppendFile = "docs_append.json";
inline constexpr std::string_view kWriteTokensFile = "write_tokens.json";

// "docs-<i>.json", the decimal index without leading zeros.
inline std::string docs_segment_file(uint64_t i) { return "docs-" + std::to_string(i) + ".json"; }

// docs.json or "docs-<digits>.json".
inline bool is_docs_file_name(std::string_view name) {
  if (name == kDocsFile) return true;
  constexpr std::string_view kPrefix = "docs-", kSuffix = ".json";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  for (char ch : name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size())) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// 64-bit FNV-1a of the id's bytes: which snapshot segment a document goes to.
inline uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace nimb::layout
