// FtsIndex: the full-text index of one text field. Only the maintenance interface exists so
// far; building one reports NotSupported until full-text search is implemented.
#pragma once

#include <string_view>

#include "model/json.h"

namespace nimb {

class FtsIndex {
 public:
  // Indexes the text value of the document's field (nullptr when it has none).
  void add_doc(std::string_view id, const Json* value) {
    (void)id;
    (void)value;
  }
  // Removes the document as it was indexed.
  void remove_doc(std::string_view id, const Json* value) {
    (void)id;
    (void)value;
  }
};

}  // namespace nimb
