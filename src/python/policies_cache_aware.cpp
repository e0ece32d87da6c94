// CacheAwareConfig and CacheAwarePolicy.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/policies/cache_aware.hpp"
#include "policies_args.hpp"
#include "policies_classes.hpp"
#include "policies_worker.hpp"

namespace nb = nanobind;
namespace kp = korvane::policies;

namespace korvane::python::policies {
namespace {

// The exact type that policy_new accepts for its config argument. It is null until add_cache_aware
// has registered CacheAwareConfig.
PyTypeObject* g_config_type = nullptr;

// Each Python config object holds its own CacheAwareConfig by value. policy_new copies it, so a
// later change to the Python object does not reach a policy already made from it.
struct PyCacheAwareConfig {
  kp::CacheAwareConfig config;
};

// Holds the policy that CacheAwarePolicy::create returned, through a shared pointer.
struct PyCacheAwarePolicy {
  std::shared_ptr<kp::CacheAwarePolicy> policy;
};

// The shortest decimal digits that read back as the same float, written out
// in plain notation: no exponent, no fractional part for a whole number.
std::string plain_float(float value) {
  // to_chars spells these without an 'e', so the parsing below would find no exponent. They are
  // named here before it runs.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // With no precision, scientific to_chars writes the shortest digits that read back as the same
  // float. For example, 0.5f gives "5e-01" and 1.0001f gives "1.0001e+00". 64 bytes is more than
  // any float needs.
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string out;
  // The sign is kept apart, so the digit and exponent handling below sees only an unsigned number.
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // The mantissa digits without the point: "1.0001e+00" gives "10001".
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars does not accept a leading '+', so it is removed. "e-05" parses as -5 and "e+01" as
  // 1.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return out + "0";

  // point is how many digits come before the decimal point. For 0.5 ("5e-01"), point is 0 and the
  // result is "0.5". For 0.001 ("1e-03"), point is -2 and two zeros are inserted: "0.001". For 32
  // ("3.2e+01"), point equals count, so the result is "32". For 100000 ("1e+05"), five zeros are
  // appended. For 1.0001, the point falls inside the digits: "1.0001".
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// --- CacheAwareConfig ---

constexpr const char* kConfigParams[] = {"cache_threshold", "balance_abs_threshold", "balance_rel_threshold",
                                         "eviction_interval_secs", "max_tree_size"};

// Returns the stored config by reference, so the setters below change the Python object in place.
kp::CacheAwareConfig& config_of(PyObject* self) { return native<PyCacheAwareConfig>(self).config; }

// Every parameter is optional (required is 0). A null slot means the argument was not passed, and
// that field keeps CacheAwareConfig's default. The slots follow the order of kConfigParams, by
// position or by keyword.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PolicyArguments arguments("CacheAwareConfig", kConfigParams, 0, args, kwargs);
  kp::CacheAwareConfig config;
  if (arguments[0] != nullptr) config.cache_threshold = to_f32(arguments[0], kConfigParams[0]);
  if (arguments[1] != nullptr) config.balance_abs_threshold = to_u64(arguments[1], kConfigParams[1]);
  if (arguments[2] != nullptr) config.balance_rel_threshold = to_f32(arguments[2], kConfigParams[2]);
  if (arguments[3] != nullptr) config.eviction_interval_secs = to_u64(arguments[3], kConfigParams[3]);
  if (arguments[4] != nullptr) config.max_tree_size = to_u64(arguments[4], kConfigParams[4]);
  return make_instance<PyCacheAwareConfig>(type, config);
}

// The field names here are shorter than the constructor keywords. Floats go through plain_float,
// so a threshold of 1.0001f shows as 1.0001 rather than as the float widened to double.
PyObject* config_repr(PyObject* self) {
  const kp::CacheAwareConfig& c = config_of(self);
  return new_str(fmt::format(
      "CacheAwareConfig(cache_threshold={}, balance_abs={}, balance_rel={}, eviction_secs={}, max_tree={})",
      plain_float(c.cache_threshold), c.balance_abs_threshold, plain_float(c.balance_rel_threshold),
      c.eviction_interval_secs, c.max_tree_size));
}

// The float fields are widened to double. A threshold set as 1.0001 therefore reads back with the
// float's rounding, not as exactly 1.0001.
PyObject* get_cache_threshold(PyObject* self) { return PyFloat_FromDouble(config_of(self).cache_threshold); }
PyObject* get_balance_abs(PyObject* self) { return PyLong_FromSize_t(config_of(self).balance_abs_threshold); }
PyObject* get_balance_rel(PyObject* self) { return PyFloat_FromDouble(config_of(self).balance_rel_threshold); }
PyObject* get_eviction_secs(PyObject* self) {
  return PyLong_FromUnsignedLongLong(config_of(self).eviction_interval_secs);
}
PyObject* get_max_tree(PyObject* self) { return PyLong_FromSize_t(config_of(self).max_tree_size); }

// The setters use the same conversions and parameter names as the constructor, so a bad value
// raises the same TypeError or OverflowError naming the attribute.
void set_cache_threshold(PyObject* self, PyObject* v) { config_of(self).cache_threshold = to_f32(v, kConfigParams[0]); }
void set_balance_abs(PyObject* self, PyObject* v) { config_of(self).balance_abs_threshold = to_u64(v, kConfigParams[1]); }
void set_balance_rel(PyObject* self, PyObject* v) {
  config_of(self).balance_rel_threshold = to_f32(v, kConfigParams[2]);
}
void set_eviction_secs(PyObject* self, PyObject* v) {
  config_of(self).eviction_interval_secs = to_u64(v, kConfigParams[3]);
}
void set_max_tree(PyObject* self, PyObject* v) { config_of(self).max_tree_size = to_u64(v, kConfigParams[4]); }

// Every field is readable and writable. The table ends with an all-null entry.
PyGetSetDef g_config_getset[] = {
    {"cache_threshold", entry_getter<get_cache_threshold>, entry_setter<set_cache_threshold>,
     "Minimum prefix match ratio (0.0 to 1.0)", nullptr},
    {"balance_abs_threshold", entry_getter<get_balance_abs>, entry_setter<set_balance_abs>,
     "Absolute difference threshold for load imbalance", nullptr},
    {"balance_rel_threshold", entry_getter<get_balance_rel>, entry_setter<set_balance_rel>,
     "Relative ratio threshold for load imbalance", nullptr},
    {"eviction_interval_secs", entry_getter<get_eviction_secs>, entry_setter<set_eviction_secs>,
     "Interval between eviction cycles (0 to disable)", nullptr},
    {"max_tree_size", entry_getter<get_max_tree>, entry_setter<set_max_tree>, "Maximum tree size per tenant",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// All arguments are read in tp_new; the init slot is init_done.
PyType_Slot g_config_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry_new<config_new>)},
    {Py_tp_init, reinterpret_cast<void*>(init_done)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<config_repr>)},
    {Py_tp_getset, g_config_getset},
    {0, nullptr},
};

// --- CacheAwarePolicy ---

constexpr const char* kPolicyParams[] = {"config"};
// The order of each list is the positional order of the method's parameters.
constexpr const char* kSelectParams[] = {"workers", "request_text"};
constexpr const char* kWorkersParams[] = {"workers"};
constexpr const char* kAddParams[] = {"url", "model_id"};
constexpr const char* kRemoveParams[] = {"url"};
constexpr const char* kEvictParams[] = {"max_size"};

// The shared pointer is always set, since policy_new only makes an instance after create
// succeeded.
kp::CacheAwarePolicy& policy_of(PyObject* self) { return *native<PyCacheAwarePolicy>(self).policy; }

// An absent config or None gives a default CacheAwareConfig. Anything whose type is not exactly
// g_config_type goes to wrong_type. A failed create raises RuntimeError carrying the error's
// display text.
PyObject* policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PolicyArguments arguments("CacheAwarePolicy", kPolicyParams, 0, args, kwargs);
  kp::CacheAwareConfig config;
  PyObject* given = arguments[0];
  if (given != nullptr && given != Py_None) {
    if (Py_TYPE(given) != g_config_type) {
      wrong_type(given, "config", "CacheAwareConfig or None");
    }
    config = config_of(given);
  }
  auto created = kp::CacheAwarePolicy::create(config);
  if (!created.ok()) raise(PyExc_RuntimeError, created.error().display());
  return make_instance<PyCacheAwarePolicy>(type, std::move(created).value());
}

PyObject* get_policy_name(PyObject* self) { return new_str(policy_of(self).name()); }

// The calls below hold the interpreter lock throughout, also while they wait
// for the policy's lock during an eviction pass (the eviction thread never
// takes the interpreter lock).

PyObject* select_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // workers is required and request_text is optional. This policy is never given headers (null).
  // The result is the chosen index or None.
  PolicyArguments arguments("select_worker", kSelectParams, 1, args, nargs, kwnames);
  std::vector<kp::WorkerHandle> workers = to_workers(arguments[0], "workers");
  std::optional<std::string_view> text = to_optional_str(arguments[1], "request_text");
  return from_selection(policy_of(self).select_worker_with_headers(workers, text, nullptr));
}

// The wrappers share their counters with the Python WorkerInfo objects, so load changes the policy
// makes show in Python.
PyObject* init_workers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PolicyArguments arguments("init_workers", kWorkersParams, 1, args, nargs, kwnames);
  std::vector<kp::WorkerHandle> workers = to_workers(arguments[0], "workers");
  policy_of(self).init_workers(workers);
  return none();
}

PyObject* add_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PolicyArguments arguments("add_worker", kAddParams, 2, args, nargs, kwnames);
  // Both texts are required, and each must be a str.
  std::string_view url = to_str(arguments[0], "url");
  std::string_view model_id = to_str(arguments[1], "model_id");
  policy_of(self).add_worker_by_url(url, model_id);
  return none();
}

PyObject* remove_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PolicyArguments arguments("remove_worker", kRemoveParams, 1, args, nargs, kwnames);
  std::string_view url = to_str(arguments[0], "url");
  policy_of(self).remove_worker_by_url(url);
  return none();
}

PyObject* evict_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PolicyArguments arguments("evict_cache", kEvictParams, 1, args, nargs, kwnames);
  // A negative or too large max_size raises OverflowError before the policy is touched.
  const std::uint64_t max_size = to_u64(arguments[0], "max_size");
  policy_of(self).evict_cache(max_size);
  return none();
}

// The name is read-only: there is no setter.
PyGetSetDef g_policy_getset[] = {
    {"name", entry_getter<get_policy_name>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each docstring starts with "name($self, ...)\n--\n\n", which Python reads as the method's text
// signature.
PyMethodDef g_policy_methods[] = {
    {"select_worker", fastcall<select_worker>(), METH_FASTCALL | METH_KEYWORDS,
     "select_worker($self, workers, request_text=None)\n--\n\n"},
    {"init_workers", fastcall<init_workers>(), METH_FASTCALL | METH_KEYWORDS,
     "init_workers($self, workers)\n--\n\nInitialize workers in the tree"},
    {"add_worker", fastcall<add_worker>(), METH_FASTCALL | METH_KEYWORDS,
     "add_worker($self, url, model_id)\n--\n\nAdd a worker"},
    {"remove_worker", fastcall<remove_worker>(), METH_FASTCALL | METH_KEYWORDS,
     "remove_worker($self, url)\n--\n\nRemove a worker"},
    {"evict_cache", fastcall<evict_cache>(), METH_FASTCALL | METH_KEYWORDS,
     "evict_cache($self, max_size)\n--\n\nManually trigger cache eviction"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_policy_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(entry_new<policy_new>)},
    {Py_tp_init, reinterpret_cast<void*>(init_done)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<empty_call_repr>)},
    {Py_tp_getset, g_policy_getset},
    {Py_tp_methods, g_policy_methods},
    {0, nullptr},
};

}  // namespace

// CacheAwareConfig is registered first and its type pointer is read back before CacheAwarePolicy
// exists. policy_new depends on that pointer to check its config argument.
void add_cache_aware(nb::module_& module) {
  add_class<PyCacheAwareConfig>(
      module, "CacheAwareConfig",
      "CacheAwareConfig(cache_threshold=0.5, balance_abs_threshold=32, balance_rel_threshold=1.0001, "
      "eviction_interval_secs=60, max_tree_size=100000)\n--\n\nCache-aware load balancing policy configuration",
      g_config_slots);
  // The type is taken back from the module attribute that add_class set, and the module keeps it
  // alive.
  g_config_type = reinterpret_cast<PyTypeObject*>(module.attr("CacheAwareConfig").ptr());
  add_class<PyCacheAwarePolicy>(module, "CacheAwarePolicy",
                                "CacheAwarePolicy(config=None)\n--\n\nCache-aware load balancing policy",
                                g_policy_slots);
}

}  // namespace korvane::python::policies
