/*
 * Exposes one node's configuration record to Python as the SystemConfig type, whose methods are
 * builders. Each builder copies the wrapped system::SystemConfig, changes the copy and wraps it in
 * a new object, so an existing instance is never altered. standalone and with_addr are static and
 * start a fresh record; the other builders derive from self. Every address argument goes through
 * to_socket_addr. That function accepts only IP HOST:PORT text and otherwise raises ValueError
 * showing the value's repr. add_system_config registers the method table and the repr slot as one
 * class.
 */
#include "config.hpp"

#include <string>
#include <vector>

#include "call_args.hpp"
#include "errors.hpp"

namespace nb = nanobind;

namespace korvane::python {
namespace {

// Parameter names that Arguments matches against each call's positional and keyword arguments.
constexpr const char* kAddrParams[] = {"addr"};
constexpr const char* kSeedsParams[] = {"seeds"};
constexpr const char* kPassphraseParams[] = {"passphrase"};

// A refusal names the text given, as Python shows it, and the form wanted.
SocketAddr to_socket_addr(PyObject* value, const char* name) {
  auto addr = parse_socket_addr(to_str(value, name));
  if (addr) return *addr;
  // The repr goes into the message rather than the raw text, so a rejected string such as
  // localhost:80 appears quoted as 'localhost:80'.
  nb::object shown = check(PyObject_Repr(value));
  // raise_value_error always throws, so control never reaches the end of this function without
  // returning an address.
  raise_value_error("invalid socket address syntax: " + std::string(to_str(shown.ptr(), name)) +
                    " (expected HOST:PORT with an IP address, such as 127.0.0.1:9000 or [::1]:9000; host names are "
                    "not accepted)");
}

// Borrows the native record inside a SystemConfig instance; every builder copies it before
// changing anything.
const system::SystemConfig& config(PyObject* self) { return native<PySystemConfig>(self).config; }

PyObject* make(system::SystemConfig c) { return new_instance(PySystemConfig{std::move(c)}); }

PyObject* standalone(PyObject*) { return make(system::SystemConfig::standalone()); }

// Static builder: the first parameter is ignored and the result starts from
// SystemConfig::with_addr, not from an existing instance.
PyObject* with_addr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("with_addr", kAddrParams, 1, args, nargs, kwnames);
  return make(system::SystemConfig::with_addr(to_socket_addr(arguments[0], "addr")));
}

PyObject* with_seeds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("with_seeds", kSeedsParams, 1, args, nargs, kwnames);
  PyObject* seeds = arguments[0];
  if (PyUnicode_Check(seeds) || PyBytes_Check(seeds) || !PySequence_Check(seeds)) {
    raise(PyExc_TypeError, "argument 'seeds': expected a sequence of str, got '" + type_name(seeds) + "'");
  }
  const Py_ssize_t n = PySequence_Size(seeds);
  // PySequence_Size returns -1 with a Python error set, which is propagated as PyErrorSet.
  if (n < 0) throw PyErrorSet{};
  std::vector<SocketAddr> parsed;
  parsed.reserve(static_cast<std::size_t>(n));
  // Items are parsed in order, and the first invalid one raises before any config is built, so a
  // bad seed leaves no partial result.
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = check(PySequence_GetItem(seeds, i));
    parsed.push_back(to_socket_addr(item.ptr(), "seeds"));
  }
  system::SystemConfig copy = config(self);
  return make(std::move(copy).with_seeds(std::move(parsed)));
}

PyObject* with_head_node(PyObject* self) {
  system::SystemConfig copy = config(self);
  // Head and worker roles stay exclusive: becoming head clears any head address, and
  // with_head_addr below clears is_head_node.
  copy.is_head_node = true;
  copy.head_addr.reset();
  return make(std::move(copy));
}

PyObject* with_head_addr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("with_head_addr", kAddrParams, 1, args, nargs, kwnames);
  const SocketAddr addr = to_socket_addr(arguments[0], "addr");
  system::SystemConfig copy = config(self);
  copy.head_addr = addr;
  copy.is_head_node = false;
  return make(std::move(copy));
}

PyObject* with_passphrase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("with_passphrase", kPassphraseParams, 1, args, nargs, kwnames);
  const std::string passphrase(to_str(arguments[0], "passphrase"));
  system::SystemConfig copy = config(self);
  auto result = std::move(copy).with_tls(passphrase);
  // with_tls reports failure through its result rather than by throwing; that error becomes a
  // Python exception through raise_korvane_error.
  if (!result) raise_korvane_error(result.error());
  return make(std::move(result).value());
}

// TLS counts as enabled exactly when http2_config.tls holds a value.
PyObject* is_tls_enabled(PyObject* self) { return PyBool_FromLong(config(self).http2_config.tls.has_value()); }

PyObject* repr(PyObject* self) {
  const auto& c = config(self);
  // Only the address and, when TLS is set, "tls=enabled" are shown; seeds, the head role and the
  // passphrase never appear.
  return new_str("SystemConfig(addr=" + to_string(c.addr) + (c.http2_config.tls ? ", tls=enabled" : "") + ")");
}

// Docstrings in the "name(sig)\n--\n\n" form give Python a text signature for inspect; the
// terminating all-null entry ends the table.
PyMethodDef g_methods[] = {
    {"standalone", entry_noargs<standalone>, METH_NOARGS | METH_STATIC, "standalone()\n--\n\n"},
    {"with_addr", fastcall<with_addr>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "with_addr(addr)\n--\n\n"},
    {"with_seeds", fastcall<with_seeds>(), METH_FASTCALL | METH_KEYWORDS, "with_seeds($self, seeds)\n--\n\n"},
    {"with_head_node", entry_noargs<with_head_node>, METH_NOARGS,
     "with_head_node($self)\n--\n\nRun this node as the head node (workers will register with it)."},
    {"with_head_addr", fastcall<with_head_addr>(), METH_FASTCALL | METH_KEYWORDS,
     "with_head_addr($self, addr)\n--\n\nConnect to a head node at the given address (makes this node a worker)."},
    {"with_passphrase", fastcall<with_passphrase>(), METH_FASTCALL | METH_KEYWORDS,
     "with_passphrase($self, passphrase)\n--\n\n"
     "Enable TLS with passphrase-derived certificates\n"
     "\n"
     "All nodes using the same passphrase will be able to communicate securely.\n"
     "The passphrase is used to derive a shared CA certificate, enabling\n"
     "automatic mutual TLS authentication.\n"
     "\n"
     "Example:\n"
     "    config = SystemConfig.with_addr(\"0.0.0.0:8000\").with_passphrase(\"our-fleet-keyword\")"},
    {"is_tls_enabled", entry_noargs<is_tls_enabled>, METH_NOARGS,
     "is_tls_enabled($self)\n--\n\nCheck if TLS is enabled"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<repr>)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

}  // namespace

void add_system_config(nb::module_& module) {
  add_class<PySystemConfig>(module, "SystemConfig", "Python wrapper for SystemConfig", g_slots);
}

}  // namespace korvane::python
