// FtsIndex: the full-text index of one text field. Only the maintenance interface exists so
// far; building one reports NotSupported until full-text search is implemented.
#pragma once

#include <string_view>

#include "model/doc.h"

namespace nimb {

class FtsIndex {
 public:
  // Indexes field `field` of the document.
  void add_doc(const Doc& doc, std::string_view field) {
    (void)doc;
    (void)field;
  }
  // Removes the document as it was indexed.
  void remove_doc(const Doc& doc, std::string_view field) {
    (void)doc;
    (void)field;
  }
};

}  // namespace nimb
