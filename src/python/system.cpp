/*
 * Binds the ActorSystem Python type. create starts a node and spawn places an actor; each returns
 * at once an awaitable made by bridge::spawn from a coroutine task and a converter that, holding
 * the lock, turns the task's result into a Python object or a set error. spawn checks its
 * arguments during the call and raises TypeError or ValueError there. Refusals about the name
 * travel through spawn_task as a ValueRefusal and surface only when the awaitable is awaited;
 * these are a path that fails validation, or a supervised actor with no name. path_of_name,
 * placed, convert_ref_reply and the set_*_error helpers are also used by system_members.cpp, so
 * every awaitable that yields a reference completes the same way.
 */
#include "system.hpp"

#include <cmath>
#include <map>

#include "actor_ref.hpp"
#include "bridge.hpp"
#include "call_args.hpp"
#include "config.hpp"
#include "core/system/spawn_builder.hpp"
#include "errors.hpp"
#include "ids.hpp"
#include "py_actor.hpp"

namespace nb = nanobind;

namespace korvane::python {
namespace {

// The order fixes the indices create reads: arguments[0] is the config and arguments[1] the event
// loop.
constexpr const char* kCreateParams[] = {"config", "event_loop"};
// spawn reads these by index 0 to 6, so reordering the names changes which argument each
// arguments[i] holds.
constexpr const char* kSpawnParams[] = {"actor",        "name",        "public",     "restart_policy",
                                        "max_restarts", "min_backoff", "max_backoff"};

using Metadata = std::map<std::string, std::string>;

PyActorSystem& node(PyObject* self) { return native<PyActorSystem>(self); }

// --- create ------------------------------------------------------------------------

// Holding the lock: whether the object is the loop running in this thread.
bool is_running_loop(PyObject* loop) {
  // Filled on the first call and kept for the process as a reference never released, so asyncio is
  // imported and searched once; callers hold the lock, so this first-call setup is not raced.
  static PyObject* get_running_loop = nullptr;
  if (get_running_loop == nullptr) {
    nb::object asyncio = check(PyImport_ImportModule("asyncio"));
    get_running_loop = check(PyObject_GetAttrString(asyncio.ptr(), "_get_running_loop")).release().ptr();
  }
  // _get_running_loop gives None when no loop runs in this thread; the result is compared by
  // identity with the object given.
  nb::object running = check(PyObject_CallNoArgs(get_running_loop));
  return running.ptr() == loop;
}

PyObject* create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("create", kCreateParams, 2, args, nargs, kwnames);
  auto* config = native_if<PySystemConfig>(arguments[0]);
  if (config == nullptr) {
    raise(PyExc_TypeError, "argument 'config': expected SystemConfig, got '" + type_name(arguments[0]) + "'");
  }
  // The inbox is looked up only when create is called from the given loop's own thread while that
  // loop runs; otherwise it stays null and the new PyActorSystem carries no inbox.
  PyRef loop = PyRef::borrow(arguments[1]);
  std::shared_ptr<bridge::LoopInbox> inbox;
  if (is_running_loop(loop.get())) inbox = bridge::inbox_of(loop.get());
  // Runs later, holding the lock, after the node has started; it captures loop and inbox by value
  // so they outlive this call's frame.
  auto convert = [loop, inbox](Result<std::shared_ptr<system::ActorSystem>> started) -> PyObject* {
    if (!started.ok()) return set_korvane_error(started.error());
    return new_instance(PyActorSystem{std::move(started).value(), PyRef::borrow(loop.get()), inbox});
  };
  // start_node takes its configuration by value, so the task works on a copy and later changes to
  // the Python SystemConfig do not reach the starting node.
  return bridge::spawn(start_node(config->config), std::move(convert)).release().ptr();
}

// --- spawn ---------------------------------------------------------------------------

double to_seconds(PyObject* value, const char* name) {
  // int is accepted beside float. PyFloat_AsDouble converts it, and an int too large for a double
  // sets an error there.
  if (!PyFloat_Check(value) && !PyLong_Check(value)) wrong_type(value, name, "float");
  const double seconds = PyFloat_AsDouble(value);
  // -1.0 is also a valid value, so only the pending error tells a failed conversion apart from a
  // real -1.0.
  if (seconds == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
  return seconds;
}

// Rounds to whole nanoseconds; 0.1 gives 100000000 and 1.5e-10 rounds to 0.
Duration to_duration(double seconds, const char* name) {
  const double nanos = std::round(seconds * 1e9);
  // isfinite is tested because NaN fails both comparisons and would pass them. The 9.2e18 bound
  // (about 292 years in nanoseconds) keeps the cast below the range of a signed 64-bit count. -0.0
  // passes as zero, while -1e-12 is refused.
  if (!std::isfinite(seconds) || seconds < 0 || nanos >= 9.2e18) {
    raise_value_error(std::string(name) + " must be a finite, non-negative number of seconds");
  }
  return Duration(static_cast<Duration::rep>(nanos));
}

// ASCII only and independent of locale: "ON_Failure" becomes "on_failure", and bytes outside A to
// Z are copied unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// __file__ of the module sys.modules holds under the name.
std::optional<std::string> module_file(const std::string& module) {
  // Every failure below clears any pending error and gives nullopt, so metadata collection never
  // raises.
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  if (modules == nullptr) return std::nullopt;
  nb::object key = nb::steal(PyUnicode_FromStringAndSize(module.data(), static_cast<Py_ssize_t>(module.size())));
  if (!key.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // A name missing from sys.modules raises KeyError here; that error is cleared.
  PyObject* found = PyObject_GetItem(modules, key.ptr());
  if (found == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Keeps the module alive while its __file__ is read.
  nb::object owned = nb::steal(found);
  return str_attribute(found, "__file__");
}

// Where the actor's code comes from: "module", "class" and "file", each only
// when known as a str. Never fails.
Metadata collect_metadata(PyObject* actor) {
  Metadata metadata;
  auto put = [&](const char* key, std::optional<std::string> value) {
    if (value) metadata.emplace(key, std::move(*value));
  };
  // The __original_* attributes take precedence: when either the module or the qualname is
  // present, the class is not consulted, and "file" comes only from __original_file__.
  auto module = str_attribute(actor, "__original_module__");
  auto qualname = str_attribute(actor, "__original_qualname__");
  if (module || qualname) {
    put("module", std::move(module));
    put("class", std::move(qualname));
    put("file", str_attribute(actor, "__original_file__"));
    return metadata;
  }
  // For an instance this is its class. When __class__ cannot be read, the actor object itself is
  // searched.
  PyObject* cls = PyObject_GetAttrString(actor, "__class__");
  if (cls == nullptr) PyErr_Clear();
  nb::object owned = cls == nullptr ? nb::borrow(actor) : nb::steal(cls);
  module = str_attribute(owned.ptr(), "__module__");
  // Must come before the next line, which moves module into the map.
  if (module) put("file", module_file(*module));
  put("module", std::move(module));
  put("class", str_attribute(owned.ptr(), "__qualname__"));
  return metadata;
}

// Refuses, with a TypeError, an actor whose on_start or on_stop cannot take
// the arguments it is called with: every start (or stop) would fail.
void refuse_unfit_hooks(PyObject* actor, bool is_factory) {
  // Filled once on the first call, like get_running_loop above.
  static PyObject* hook_problem = nullptr;
  if (hook_problem == nullptr) {
    nb::object hooks = check(PyImport_ImportModule("korvane.core.hooks"));
    hook_problem = check(PyObject_GetAttrString(hooks.ptr(), "hook_problem")).release().ptr();
  }
  // A str result is the problem's text and becomes the TypeError; any other result accepts the
  // actor. An exception raised inside hook_problem propagates through check.
  nb::object problem = check(PyObject_CallFunctionObjArgs(hook_problem, actor, is_factory ? Py_True : Py_False, nullptr));
  if (PyUnicode_Check(problem.ptr())) raise(PyExc_TypeError, std::string(to_str(problem.ptr(), "hook_problem")));
}

// Runs without the lock. A refusal returns before the builder is touched, so nothing is spawned
// for a refused name.
runtime::Task<RefReply> spawn_task(std::shared_ptr<system::ActorSystem> system, system::ActorSource source,
                                     std::variant<std::monostate, actor::ActorPath, ValueRefusal> path,
                                     SpawnOptions options) {
  if (auto* refusal = std::get_if<ValueRefusal>(&path)) co_return std::move(*refusal);
  auto builder = system::spawning(*system);
  builder.options() = std::move(options);
  // Only a named actor gets a path; monostate leaves the builder's default, an anonymous actor.
  if (auto* named = std::get_if<actor::ActorPath>(&path)) (void)std::move(builder).path(std::move(*named));
  // A placeholder that one of the two branches below always overwrites.
  Result<actor::ActorRef> spawned = RuntimeError::other("unreachable");
  // spawn makes a factory when the actor is supervised and a single actor otherwise, so this
  // choice follows the restart policy.
  if (auto* factory = std::get_if<system::ActorFactory>(&source)) {
    spawned = co_await std::move(builder).spawn_factory(std::move(*factory));
  } else {
    spawned = co_await std::move(builder).spawn(std::move(std::get<system::ActorPtr>(source)));
  }
  // Attaches the runtime context and node when the new actor is local.
  co_return placed(*system, std::move(spawned));
}

PyObject* spawn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("spawn", kSpawnParams, 1, args, nargs, kwnames, 1);
  PyObject* actor = arguments[0];
  auto name = to_optional_str(arguments[1], "name");
  if (arguments[2] != nullptr) (void)to_bool(arguments[2], "public");
  std::string given_policy = "never";
  if (arguments[3] != nullptr) given_policy = std::string(to_str(arguments[3], "restart_policy"));
  // Matching ignores case, so "Always" and "ON_FAILURE" are accepted; error messages quote the
  // policy as the caller typed it.
  const std::string policy_text = lower(given_policy);
  // The defaults match the docstring. All three are converted even when the policy is never, so a
  // wrong type raises whatever the policy.
  const std::uint32_t max_restarts = arguments[4] == nullptr ? 3 : to_u32(arguments[4], "max_restarts");
  const double min_backoff = arguments[5] == nullptr ? 0.1 : to_seconds(arguments[5], "min_backoff");
  const double max_backoff = arguments[6] == nullptr ? 30.0 : to_seconds(arguments[6], "max_backoff");

  RestartPolicy policy = RestartPolicy::Never;
  if (policy_text == "on-failure" || policy_text == "on_failure") {
    policy = RestartPolicy::OnFailure;
  } else if (policy_text == "always") {
    policy = RestartPolicy::Always;
  } else if (policy_text != "never") {
    // A misspelt policy would quietly leave the actor unsupervised.
    raise_value_error("unknown restart_policy '" + given_policy +
                      "': use 'never', 'on-failure' (or 'on_failure') or 'always'");
  }
  const bool supervised = policy != RestartPolicy::Never;

  SpawnOptions options;
  // Only a supervised actor gets the restart settings. With never, the backoffs are not
  // range-checked: min_backoff=-1 with restart_policy='never' is accepted and ignored.
  if (supervised) {
    options.restart_policy = policy;
    options.max_restarts = max_restarts;
    options.backoff.min_backoff = to_duration(min_backoff, "min_backoff");
    options.backoff.max_backoff = to_duration(max_backoff, "max_backoff");
  }
  // A supervised actor is made anew at every start: an object that cannot be
  // called would fail every start. (An anonymous one is refused below anyway.)
  if (supervised && name && !PyCallable_Check(actor)) {
    raise(PyExc_TypeError, "restart_policy='" + given_policy +
                               "' makes a new actor at every start: pass the actor's class (or another callable "
                               "that takes no arguments and returns a new actor) instead of an instance, or use "
                               "restart_policy='never'");
  }
  // Unsupervised, the object given is the actor: a class object would take
  // every message itself, its methods called without an instance.
  if (!supervised && PyType_Check(actor)) {
    // Falls back to a fixed phrase when the class has no str __qualname__.
    const std::string cls = str_attribute(actor, "__qualname__").value_or("the object");
    raise(PyExc_TypeError, "restart_policy='" + given_policy + "' runs the object given as the actor, and " + cls +
                               " is a class: pass an instance (" + cls +
                               "()), or the class with restart_policy='on-failure' or 'always' (and a name) to have "
                               "a new actor made at every start");
  }
  // is_factory equals supervised: a supervised actor is a callable that makes actors, and its
  // hooks are judged as such.
  refuse_unfit_hooks(actor, supervised);
  options.metadata = collect_metadata(actor);

  std::variant<std::monostate, actor::ActorPath, ValueRefusal> path;
  if (!name) {
    // A supervised actor without a name is refused as a value, so the ValueError surfaces when the
    // awaitable is awaited, not during spawn.
    if (supervised) {
      path = ValueRefusal{
          "Anonymous actors do not support supervision/restart. Provide a name to enable supervision, or set "
          "restart_policy='never'."};
    }
  } else {
    // A refused name is deferred the same way through spawn_task.
    auto made = path_of_name(*name);
    if (auto* refusal = std::get_if<ValueRefusal>(&made)) {
      path = std::move(*refusal);
    } else {
      path = std::move(std::get<actor::ActorPath>(made));
    }
  }

  PyActorSystem& self_node = node(self);
  system::ActorSource source;
  // Both sources get the node's event loop and inbox, which is where the actor's Python coroutines
  // run. The factory calls the given object anew at each start.
  if (supervised) {
    source = python_actor_factory(PyRef::borrow(actor), PyRef::borrow(self_node.event_loop.get()), self_node.inbox);
  } else {
    source = system::ActorPtr(
        std::make_unique<PythonActorWrapper>(PyRef::borrow(actor), PyRef::borrow(self_node.event_loop.get()), self_node.inbox));
  }
  // Hands back the awaitable; spawning happens in spawn_task, and convert_ref_reply gives the
  // ActorRef or the error.
  return bridge::spawn(spawn_task(self_node.system, std::move(source), std::move(path), std::move(options)),
                       convert_ref_reply)
      .release()
      .ptr();
}

// --- properties ------------------------------------------------------------------------

PyObject* get_node_id(PyObject* self) { return new_node_id(node(self).system->node_id()); }
// The address is rendered as text on each read.
PyObject* get_addr(PyObject* self) { return new_str(to_string(node(self).system->addr())); }

// Shows the node id and address, which are read from the node on each call.
PyObject* repr(PyObject* self) {
  const auto& system = *node(self).system;
  return new_str("ActorSystem(node_id='" + actor::to_string(system.node_id()) + "', addr='" +
                 to_string(system.addr()) + "')");
}

// No setters are given, so both attributes are read-only.
PyGetSetDef g_getset[] = {
    {"node_id", entry_getter<get_node_id>, nullptr, nullptr, nullptr},
    {"addr", entry_getter<get_addr>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace m = system_members;

// The "name(signature)\n--\n\n" docstring form is the CPython convention that gives each method a
// __text_signature__ for inspect. create is static and is called on the class.
PyMethodDef g_methods[] = {
    {"create", fastcall<create>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "create(config, event_loop)\n--\n\n"},
    {"spawn", fastcall<spawn>(), METH_FASTCALL | METH_KEYWORDS,
     "spawn($self, actor, *, name=None, public=False, restart_policy=\"never\", max_restarts=3, min_backoff=0.1, "
     "max_backoff=30.0)\n--\n\n"},
    {"actor_ref", fastcall<m::actor_ref>(), METH_FASTCALL | METH_KEYWORDS, "actor_ref($self, actor_id)\n--\n\n"},
    {"refer", fastcall<m::refer>(), METH_FASTCALL | METH_KEYWORDS,
     "refer($self, actor_id)\n--\n\nAlias for actor_ref - get actor reference by ID"},
    {"members", entry_noargs<m::members>, METH_NOARGS, "members($self)\n--\n\n"},
    {"local_actor_names", entry_noargs<m::local_actor_names>, METH_NOARGS, "local_actor_names($self)\n--\n\n"},
    {"get_named_instances", fastcall<m::get_named_instances>(), METH_FASTCALL | METH_KEYWORDS,
     "get_named_instances($self, name)\n--\n\n"
     "Get all instances of a named actor across the cluster (with detailed info)"},
    {"all_named_actors", entry_noargs<m::all_named_actors>, METH_NOARGS,
     "all_named_actors($self)\n--\n\nGet all named actors in the cluster"},
    {"resolve_named", fastcall<m::resolve_named>(), METH_FASTCALL | METH_KEYWORDS,
     "resolve_named($self, name, node_id=None, timeout=None)\n--\n\n"
     "Resolve a named actor (selects one instance using load balancing)\n"
     "\n"
     "When `timeout` is provided, retries resolution until the name appears\n"
     "or the timeout expires (useful for waiting on gossip propagation)."},
    {"resolve", fastcall<m::resolve>(), METH_FASTCALL | METH_KEYWORDS,
     "resolve($self, name, *, node_id=None, timeout=None)\n--\n\nAlias for resolve_named - resolve actor by name"},
    {"stop", fastcall<m::stop>(), METH_FASTCALL | METH_KEYWORDS, "stop($self, actor_name)\n--\n\n"},
    {"shutdown", entry_noargs<m::shutdown>, METH_NOARGS, "shutdown($self)\n--\n\n"},
    {"system", entry_noargs<m::system_actor>, METH_NOARGS, "system($self)\n--\n\nGet the SystemActor reference"},
    {"remote_system", fastcall<m::remote_system>(), METH_FASTCALL | METH_KEYWORDS,
     "remote_system($self, node_id)\n--\n\nGet remote SystemActor reference (for remote nodes)"},
    {nullptr, nullptr, 0, nullptr},
};

// Terminated by the zero slot, as PyType_Spec requires.
PyType_Slot g_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<repr>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

}  // namespace

// "worker" becomes "actors/worker", and "svc/a" is kept as it is. "system/x" passes, while a text
// whose validated segments begin with "system" but which does not itself start with "system/" is
// refused as reserved.
std::variant<actor::ActorPath, ValueRefusal> path_of_name(std::string_view name) {
  // The rule for a name without "/" is applied before validation, so validation checks
  // "actors/{name}" and not the bare name.
  std::string text = name.find('/') != std::string_view::npos ? std::string(name) : "actors/" + std::string(name);
  auto checked = actor::ActorPath::validate_path_components(text);
  if (auto* error = std::get_if<actor::AddressParseError>(&checked)) return ValueRefusal{actor::to_string(*error)};
  auto segments = std::move(std::get<std::vector<std::string>>(checked));
  // Python code may place actors under "system/"; any other path keeps the
  // reserved first segment out.
  if (!text.starts_with("system/") && segments.front() == "system") {
    return ValueRefusal{actor::to_string(actor::AddressParseError::ReservedNamespace)};
  }
  return actor::ActorPath::from_segments(std::move(segments));
}

// Only a local reference gets a context, and only when the registry still has its handle. A remote
// one gets neither a context nor a node. The node is held weakly, so the reference does not keep
// the node alive.
RefReply placed(const system::ActorSystem& system, Result<actor::ActorRef> found) {
  if (!found.ok()) return std::move(found).error();
  actor::ActorRef ref = std::move(found).value();
  std::optional<std::size_t> context;
  std::weak_ptr<const system::ActorSystem> node;
  if (ref.is_local()) {
    if (const auto handle = system.registry()->get_handle(ref.actor_id())) context = handle->context_index;
    node = system.weak_from_this();
  }
  return PlacedRef{std::move(ref), context, std::move(node)};
}

PyObject* convert_ref_reply(RefReply reply) {
  // The error is checked before the refusal. Each one sets a Python error and returns null.
  if (auto* error = std::get_if<KorvaneError>(&reply)) return set_korvane_error(*error);
  if (auto* refusal = std::get_if<ValueRefusal>(&reply)) return set_value_error(*refusal);
  auto& placed_ref = std::get<PlacedRef>(reply);
  return new_actor_ref(PyActorRef{std::move(placed_ref.ref), placed_ref.context, std::move(placed_ref.node)});
}

PyObject* set_korvane_error(const KorvaneError& error) {
  // The KorvaneError object becomes the value of a RuntimeError. A null return means building it
  // failed with its own error already set, which is passed on.
  PyObject* exception = new_korvane_error(error);
  if (exception == nullptr) return nullptr;
  PyErr_SetObject(PyExc_RuntimeError, exception);
  // PyErr_SetObject takes its own reference, so the local one is released.
  Py_DECREF(exception);
  return nullptr;
}

PyObject* set_value_error(const ValueRefusal& refusal) {
  // The refusal's text becomes the value of a ValueError, with the same reference handling as
  // above.
  PyObject* text = new_str(refusal.text);
  if (text == nullptr) return nullptr;
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
  return nullptr;
}

void add_actor_system(nb::module_& module) {
  // g_slots supplies repr, the read-only attributes and every method above.
  add_class<PyActorSystem>(module, "ActorSystem", "Python wrapper for ActorSystem", g_slots);
}

}  // namespace korvane::python
