/*
 * Converts Python arguments for the policy classes into native types and a selection back into a
 * Python value. Headers and loads are read from dicts with str keys through the shared
 * for_each_str_item walker. Any wrongly typed key or value is reported through wrong_type with the
 * argument's name and the expected shape.
 */
#include "policies_args.hpp"

#include <string>
#include <string_view>

namespace korvane::python::policies {
namespace {

// Calls f(key, item) for every item of the dict `value`, whose keys must be str.
template <class F>
void for_each_str_item(PyObject* value, const char* name, std::string_view expected, F&& f) {
  // PyDict_Check also admits dict subclasses, but any other mapping is refused. PyDict_Next walks
  // the entries in the dict's own order.
  if (!PyDict_Check(value)) wrong_type(value, name, expected);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(value, &pos, &key, &item)) {
    if (!PyUnicode_Check(key)) wrong_type(key, name, expected);
    f(to_str(key, name), item);
  }
}

}  // namespace

std::optional<korvane::policies::Headers> to_headers(PyObject* value, const char* name) {
  // A missing or None argument yields no headers at all, which stays distinct from {}, which
  // yields an empty set of headers.
  if (value == nullptr || value == Py_None) return std::nullopt;
  korvane::policies::Headers headers;
  for_each_str_item(value, name, "dict of str to str or None", [&](std::string_view key, PyObject* item) {
    if (!PyUnicode_Check(item)) wrong_type(item, name, "dict of str to str or None");
    headers.insert_or_assign(std::string(key), std::string(to_str(item, name)));
  });
  return headers;
}

// Unlike to_headers, there is no None case here: a missing dict is reported through wrong_type
// like any other type.
korvane::policies::LoadMap to_loads(PyObject* value, const char* name) {
  korvane::policies::LoadMap loads;
  for_each_str_item(value, name, "dict of str to int", [&](std::string_view key, PyObject* item) {
    // PyLong_Check also accepts bool, since bool subclasses int.
    if (!PyLong_Check(item)) wrong_type(item, name, "dict of str to int");
    // Loads are compared as signed numbers; a count of 2^63 or more wraps.
    loads.insert_or_assign(std::string(key), static_cast<std::int64_t>(to_u64(item, name)));
  });
  return loads;
}

// An empty selection becomes None; otherwise the chosen index is returned as an int, so index 3
// gives 3.
PyObject* from_selection(korvane::policies::Selection selection) {
  if (!selection) Py_RETURN_NONE;
  return PyLong_FromSize_t(*selection);
}

}  // namespace korvane::python::policies
