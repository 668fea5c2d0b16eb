/*
 * Classifies a parameter object's `type` through one table: row_of finds the row whose numeric
 * code equals an unsigned `type`, or whose non-empty name equals a string `type`, and each public
 * function reads one column of that row. Building accepts only numeric types, while queries accept
 * names and the further codes too.
 */
#include "model/index_type.h"

#include <string_view>

namespace nimb {
namespace {

struct TypeRow {
  IndexTypeCode code;
  std::string_view name;  // "" for codes without a name of their own
  VectorIndexKind built;
  VectorIndexKind queried;
};

using C = IndexTypeCode;
using K = VectorIndexKind;
// Rows with an empty name match only by number, because row_of never compares an empty name.
constexpr TypeRow kTypes[] = {
    {C::kHnsw, "hnsw", K::kHnsw, K::kHnsw},
    {C::kIvf, "ivf", K::kIvf, K::kIvf},
    {C::kFlat, "flat", K::kNone, K::kNone},
    {C::kHnswRabitq, "hnsw_rabitq", K::kHnsw, K::kHnsw},
    {C::kDiskAnn, "diskann", K::kDiskAnn, K::kDiskAnn},
    {C::kVamana, "vamana", K::kVamana, K::kVamana},
    {C::kInvert, "invert", K::kNone, K::kNone},
    {C::kFts, "fts", K::kNone, K::kNone},
    {C::kDiskAnnAlt, "", K::kNone, K::kDiskAnn},
    {C::kVamanaAlt, "", K::kNone, K::kVamana},
    {C::kHnswRabitqAlt, "", K::kNone, K::kHnsw},
};

// Gives nullptr for a non-object, a missing `type`, code 0, or a signed, float or unknown `type`.
const TypeRow* row_of(const Json& param) {
  const Json* type = param.is_object() ? param.find("type") : nullptr;
  if (type == nullptr) return nullptr;
  for (const TypeRow& r : kTypes) {
    if (type->is_unsigned() ? type->as_unsigned() == static_cast<uint64_t>(r.code)
                            : type->is_string() && !r.name.empty() && type->as_string() == r.name) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<IndexTypeCode> index_type_code(const Json& param) {
  const TypeRow* r = row_of(param);
  if (r == nullptr) return std::nullopt;
  return r->code;
}

VectorIndexKind built_index_kind(const Json& param) {
  const Json* type = param.is_object() ? param.find("type") : nullptr;
  // {"type": "hnsw"} gives kNone here, though row_of would find the hnsw row.
  if (type == nullptr || !type->is_unsigned()) return K::kNone;
  const TypeRow* r = row_of(param);
  return r == nullptr ? K::kNone : r->built;
}

VectorIndexKind queried_index_kind(const Json& merged) {
  const TypeRow* r = row_of(merged);
  return r == nullptr ? K::kNone : r->queried;
}

const char* index_kind_name(VectorIndexKind k) {
  switch (k) {
    case K::kHnsw: return "HNSW";
    case K::kIvf: return "IVF";
    case K::kVamana: return "Vamana";
    case K::kDiskAnn: return "DiskANN";
    case K::kNone: break;
  }
  // Also reached for any value outside the enum.
  return "";
}

}  // namespace nimb
