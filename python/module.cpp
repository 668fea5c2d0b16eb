// Entry point of the nimb_native extension. The registration order below is part of the
// module's interface: functions, integer constants, classes, then DocList. Adding a
// function or class is one line in this file.
#include <nanobind/nanobind.h>

#include "log_bridge.h"
#include "config.h"
#include "errors.h"
#include "functions.h"
#include "handle.h"
#include "objects.h"
#include "params.h"
#include "rerank.h"
#include "status.h"

namespace nb = nanobind;
using namespace nimb::py;

NB_MODULE(nimb_native, m) {
  m.doc() = "Module initialization for `nimb_native` Python extension.";
  register_error_translator();
  register_log_bridge(m);

  // Functions.
  register_hello(m);
  register_open_functions(m);
  register_follower_function(m);
  register_config_functions(m);
  register_diskann_functions(m);

  // Integer constants.
  register_diskann_constants(m);

  // Classes.
  register_enum_namespaces(m);
  register_param_classes(m);
  register_doc_and_schemas(m);
  register_collection_option(m);
  register_index_options(m);
  register_column_options(m);
  register_collection_stats(m);
  register_status_code(m);
  register_status(m);
  def_result_class<ResultKind::kWithCollection>(m, "StatusWithCollection", "collection",
                                                PayloadRead::kSame);
  def_result_class<ResultKind::kWithDocs>(m, "StatusWithDocs", "docs", PayloadRead::kNewList);
  def_result_class<ResultKind::kWithDoc>(m, "StatusWithDoc", "doc", PayloadRead::kSame);
  def_result_class<ResultKind::kWithCount>(m, "StatusWithCount", "count", PayloadRead::kSame);
  def_result_class<ResultKind::kWithStats>(m, "StatusWithStats", "stats", PayloadRead::kSame);
  register_collection_class(m);
  register_follower_class(m);
  register_query_classes(m);
  register_pickling();
  register_reranker_classes(m);

  register_doc_list(m);
}
