// Column changes of the Collection handle: AddColumnOption, AlterColumnOption, and
// add_column, alter_column and drop_column with their `_status` twins. Each converts its
// arguments, then hands the engine a plan that checks the change against the collection.
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "convert.h"
#include "errors.h"
#include "handle.h"
#include "objects.h"
#include "status.h"

namespace nimb::py {
namespace {

// Accepted and carried, never used: a change runs on the calling thread.
struct PyAddColumnOption {
  uint32_t concurrency = 0;
};
struct PyAlterColumnOption {
  uint32_t concurrency = 0;
};

// None passes, which is how the default option argument gets through. Any other object must be an
// instance of T, otherwise raise_arg_type_error is called with type_name.
template <typename T>
void check_option(nb::handle option, ArgName where, const char* type_name) {
  if (!option.is_none() && !nb::isinstance<T>(option)) raise_arg_type_error(where, type_name, option);
}

// None means the column keeps its name. Anything else must pass arg_str.
std::optional<std::string> opt_name(nb::handle h, ArgName where) {
  if (h.is_none()) return std::nullopt;
  return arg_str(h, where);
}

// When the expression parses as a literal, that value is given to the column plan of existing
// documents. For a vector column it is first turned into a stored vector. A failed conversion is
// unwrapped before change_schema runs, so the schema is not touched. The column schema is copied
// out of the Python object before the plan lambda is built.
void add_column(PyCollection& h, nb::handle field_schema, const std::string& expression) {
  std::optional<Json> value = parse_expression_literal(expression);
  if (nb::isinstance<PyVectorSchema>(field_schema)) {
    VectorSchema column = nb::inst_ptr<PyVectorSchema>(field_schema)->schema;
    std::optional<StoredVector> backfill;
    if (value) backfill = unwrap(backfill_vector_from_json(*value));
    unwrap(h.db.change_schema([&](const Collection& c) {
      return c.add_vector_column(column, backfill);
    }));
  } else if (nb::isinstance<PyFieldSchema>(field_schema)) {
    FieldSchema column = nb::inst_ptr<PyFieldSchema>(field_schema)->schema;
    unwrap(h.db.change_schema([&](const Collection& c) { return c.add_field_column(column, value); }));
  } else {
    // Any other object, None included, raises ValueError before any change is attempted.
    throw nb::value_error("add_column requires a FieldSchema or VectorSchema");
  }
}

// What a schema object asks to change: its type, and a field's nullability or a vector
// column's non-zero dimension. Its name and index_param are not used.
struct ColumnChanges {
  std::optional<DataType> type;
  std::optional<bool> nullable;
  std::optional<uint32_t> dimension;
};

// None gives no changes at all, so alter_column can do a rename alone. A vector schema with
// dimension 0 keeps the current dimension. A field schema always asks for its type and
// nullability.
ColumnChanges extract_schema_changes(nb::handle field_schema) {
  ColumnChanges out;
  if (field_schema.is_none()) return out;
  if (nb::isinstance<PyVectorSchema>(field_schema)) {
    const VectorSchema& v = nb::inst_ptr<PyVectorSchema>(field_schema)->schema;
    out.type = v.data_type;
    if (v.dimension != 0) out.dimension = v.dimension;
  } else if (nb::isinstance<PyFieldSchema>(field_schema)) {
    const FieldSchema& f = nb::inst_ptr<PyFieldSchema>(field_schema)->schema;
    out.type = f.data_type;
    out.nullable = f.nullable;
  } else {
    throw nb::value_error("alter_column field_schema must be a FieldSchema or VectorSchema");
  }
  return out;
}

// Steps run in a fixed order: the rename target is checked first, then the column kind is chosen
// by whether old_name is a scalar field. Every other name goes to alter_vector_column.
void alter_column(PyCollection& h, const std::string& old_name,
                  const std::optional<std::string>& new_name, nb::handle field_schema) {
  const ColumnChanges changes = extract_schema_changes(field_schema);
  unwrap(h.db.change_schema([&](const Collection& c) -> Result<SchemaChange> {
    // validate_rename_target: before anything else is looked at.
    if (new_name && *new_name != old_name) {
      NIMB_RETURN_IF_ERROR(c.ensure_rename_target_absent(*new_name));
    }
    if (c.schema.find_field(old_name) != nullptr) {
      // Only a VectorSchema sets dimension, so only one given for a scalar column lands here. A
      // VectorSchema with dimension 8 aimed at field "x" is refused. One with dimension 0 passes
      // through with only its type.
      if (changes.dimension) {
        return NimbError::invalid_argument("scalar alter_column does not support dimension update");
      }
      return c.alter_field_column(old_name, changes.type, changes.nullable, new_name);
    }
    return c.alter_vector_column(old_name, changes.type, changes.dimension, new_name);
  }));
}

void drop_column(PyCollection& h, const std::string& name) {
  unwrap(h.db.change_schema([&](const Collection& c) { return c.drop_column(name); }));
}

}  // namespace

// Registers the two option classes through def_concurrency_option.
void register_column_options(nb::module_& m) {
  def_concurrency_option<PyAddColumnOption>(m, "AddColumnOption");
  def_concurrency_option<PyAlterColumnOption>(m, "AlterColumnOption");
}

// Each pass registers one method set. With twin false it registers the plain names, with twin true
// the `_status` names. Both share one body, and plain_or_status picks the return form from twin.
void register_column_methods(nb::class_<PyCollection>& cls) {
  for (bool twin : {false, true}) {
    // These labels, with their "()", name the method in argument errors through ArgName.
    const char* add = twin ? "add_column_status()" : "add_column()";
    cls.def(twin ? "add_column_status" : "add_column",
            guarded([=](PyCollection& h, nb::handle field_schema, nb::handle expression,
                        nb::handle option) -> nb::object {
              // A read-only handle returns refuse_read_only's result before any argument is
              // converted.
              if (auto refused = refuse_read_only(h, twin)) return *refused;
              const std::string text = arg_str(expression, ArgName{add, "expression"});
              // The option is only type-checked. Its concurrency is not passed on to the change.
              check_option<PyAddColumnOption>(option, ArgName{add, "option"}, "AddColumnOption");
              return plain_or_status(twin, [&] { add_column(h, field_schema, text); });
            }),
            nb::arg("field_schema").none(), nb::arg("expression").none() = "",
            nb::arg("option").none() = nb::none(),
            nb::sig(twin ? "def add_column_status(self, field_schema, expression='', "
                           "option=AddColumnOption())"
                         : "def add_column(self, field_schema, expression='', "
                           "option=AddColumnOption())"));
    const char* alter = twin ? "alter_column_status()" : "alter_column()";
    cls.def(twin ? "alter_column_status" : "alter_column",
            guarded([=](PyCollection& h, nb::handle old_name, nb::handle new_name,
                        nb::handle field_schema, nb::handle option) -> nb::object {
              if (auto refused = refuse_read_only(h, twin)) return *refused;
              const std::string old = arg_str(old_name, ArgName{alter, "old_name"});
              // The optional new name, old name and schema are converted before alter_column
              // builds its plan.
              const std::optional<std::string> renamed = opt_name(new_name, ArgName{alter, "new_name"});
              check_option<PyAlterColumnOption>(option, ArgName{alter, "option"}, "AlterColumnOption");
              return plain_or_status(twin, [&] { alter_column(h, old, renamed, field_schema); });
            }),
            nb::arg("old_name").none(), nb::arg("new_name").none() = nb::none(),
            nb::arg("field_schema").none() = nb::none(), nb::arg("option").none() = nb::none(),
            nb::sig(twin ? "def alter_column_status(self, old_name, new_name=None, "
                           "field_schema=None, option=AlterColumnOption())"
                         : "def alter_column(self, old_name, new_name=None, field_schema=None, "
                           "option=AlterColumnOption())"));
    const char* drop = twin ? "drop_column_status()" : "drop_column()";
    cls.def(twin ? "drop_column_status" : "drop_column",
            guarded([=](PyCollection& h, nb::handle field_name) -> nb::object {
              // The read-only refusal and the argument check come before the drop, just as in the
              // two methods above.
              if (auto refused = refuse_read_only(h, twin)) return *refused;
              const std::string name = arg_str(field_name, ArgName{drop, "field_name"});
              return plain_or_status(twin, [&] { drop_column(h, name); });
            }),
            nb::arg("field_name").none(),
            nb::sig(twin ? "def drop_column_status(self, field_name)"
                         : "def drop_column(self, field_name)"));
  }
}

}  // namespace nimb::py
