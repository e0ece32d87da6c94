// The lookups, listings, stopping and shutdown of ActorSystem.
#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include "actor_ref.hpp"
#include "bridge.hpp"
#include "call_args.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/lifecycle.hpp"
#include "core/system/operations.hpp"
#include "errors.hpp"
#include "ids.hpp"
#include "system.hpp"

namespace nb = nanobind;

namespace korvane::python::system_members {
namespace {

using SystemPtr = std::shared_ptr<system::ActorSystem>;

// A single parameter, shared by actor_ref and its alias refer.
constexpr const char* kActorIdParams[] = {"actor_id"};
constexpr const char* kNameParams[] = {"name"};
// resolve_with reads these by index: name, node_id, timeout.
constexpr const char* kResolveParams[] = {"name", "node_id", "timeout"};
constexpr const char* kStopParams[] = {"actor_name"};
constexpr const char* kNodeIdParams[] = {"node_id"};
// The pause between attempts while resolve_named waits for a name to appear.
constexpr auto kResolvePause = std::chrono::milliseconds(200);

// Returns a copy of the shared pointer, so a task that holds it keeps the node alive while it
// runs.
SystemPtr system_of(PyObject* self) { return native<PyActorSystem>(self).system; }

// Success completes the awaitable with None.
PyObject* convert_done(Result<void> result) {
  if (!result.ok()) return set_korvane_error(result.error());
  return none();
}

// --- dicts ---------------------------------------------------------------------------

void put(PyObject* dict, const std::string& key, nb::object value) {
  // PyDict_SetItemString does not take value's reference; the nb::object releases its own. A
  // failure throws PyErrorSet with the Python error left set.
  if (PyDict_SetItemString(dict, key.c_str(), value.ptr()) < 0) throw PyErrorSet{};
}
// The text overload builds the str and raises when that fails.
void put(PyObject* dict, const std::string& key, const std::string& text) { put(dict, key, check(new_str(text))); }

void append(PyObject* list, nb::object item) {
  // PyList_Append does not take the item's reference either.
  if (PyList_Append(list, item.ptr()) < 0) throw PyErrorSet{};
}

template <class Id>
std::string decimal(Id id) {
  return id.to_decimal();
}

// The common node_id, addr and status keys of each listing entry.
nb::object member_dict(const cluster::MemberInfo& member) {
  nb::object dict = check(PyDict_New());
  put(dict.ptr(), "node_id", decimal(member.node_id));
  put(dict.ptr(), "addr", to_string(member.addr));
  put(dict.ptr(), "status", std::string(cluster::to_string(member.status)));
  return dict;
}

// A listing converted, or the error of a node that has stopped on its own raised.
template <class List, PyObject* (*Convert)(List)>
PyObject* convert_listing(Result<List> reply) {
  if (!reply.ok()) return set_korvane_error(reply.error());
  return Convert(std::move(reply).value());
}

PyObject* convert_members(std::vector<cluster::MemberInfo> members) {
  nb::object list = check(PyList_New(0));
  for (const auto& member : members) append(list.ptr(), member_dict(member));
  return list.release().ptr();
}

PyObject* convert_instances(std::vector<cluster::DetailedInstance> instances) {
  nb::object list = check(PyList_New(0));
  // An entry whose instance is empty keeps only the member keys.
  for (const auto& [member, instance] : instances) {
    nb::object dict = member_dict(member);
    if (instance) {
      put(dict.ptr(), "actor_id", decimal(instance->actor_id));
      // Metadata is written after the member keys, so a metadata key named "status" or "actor_id"
      // replaces that value in the dict.
      for (const auto& [key, value] : instance->metadata) put(dict.ptr(), key, value);
    }
    append(list.ptr(), std::move(dict));
  }
  return list.release().ptr();
}

PyObject* convert_named_actors(std::vector<cluster::NamedActorInfo> infos) {
  nb::object list = check(PyList_New(0));
  for (const auto& info : infos) {
    nb::object dict = check(PyDict_New());
    put(dict.ptr(), "path", info.path.as_str());
    // instance_count is the length of the "instances" list built below.
    put(dict.ptr(), "instance_count", check(PyLong_FromSize_t(info.instance_nodes.size())));
    nb::object nodes = check(PyList_New(0));
    for (const auto& node : info.instance_nodes) append(nodes.ptr(), check(new_str(decimal(node))));
    put(dict.ptr(), "instances", std::move(nodes));
    // "detailed_instances" appears only when detail is present.
    if (!info.instances.empty()) {
      nb::object detailed = check(PyList_New(0));
      for (const auto& [node, instance] : info.instances) {
        // Metadata overrides node_id and actor_id here too. Because std::map sorts its keys, each
        // inner dict's keys are inserted in alphabetical order.
        std::map<std::string, std::string> entries{{"node_id", decimal(node)},
                                                   {"actor_id", decimal(instance.actor_id)}};
        for (const auto& [key, value] : instance.metadata) entries[key] = value;
        nb::object inner = check(PyDict_New());
        for (const auto& [key, value] : entries) put(inner.ptr(), key, value);
        append(detailed.ptr(), std::move(inner));
      }
      put(dict.ptr(), "detailed_instances", std::move(detailed));
    }
    append(list.ptr(), std::move(dict));
  }
  return list.release().ptr();
}

// --- tasks ------------------------------------------------------------------------------

runtime::Task<RefReply> actor_ref_task(SystemPtr system, actor::ActorId id) {
  // Lookup by id; the result is placed like a spawned reference.
  auto found = co_await system->actor_ref(id);
  co_return placed(*system, std::move(found));
}

runtime::Task<Result<std::vector<cluster::MemberInfo>>> members_task(SystemPtr system) {
  // A stopped node fails at once, without asking the cluster.
  if (auto stopped = system->stopped_error()) co_return std::move(*stopped);
  co_return co_await system::members(*system);
}

runtime::Task<Result<std::vector<cluster::NamedActorInfo>>> named_actors_task(SystemPtr system) {
  if (auto stopped = system->stopped_error()) co_return std::move(*stopped);
  co_return co_await system::all_named_actors(*system);
}

using InstancesReply = std::variant<std::vector<cluster::DetailedInstance>, ValueRefusal, KorvaneError>;

runtime::Task<InstancesReply> instances_task(SystemPtr system, std::variant<actor::ActorPath, ValueRefusal> path) {
  // A refused name is reported before a stopped node.
  if (auto* refusal = std::get_if<ValueRefusal>(&path)) co_return std::move(*refusal);
  if (auto stopped = system->stopped_error()) co_return std::move(*stopped);
  auto instances = co_await system::get_named_instances_detailed(*system, std::get<actor::ActorPath>(path));
  co_return instances;
}

PyObject* convert_instances_reply(InstancesReply reply) {
  // The refusal is checked first, then the error; what remains is the instance list.
  if (auto* refusal = std::get_if<ValueRefusal>(&reply)) return set_value_error(*refusal);
  if (auto* error = std::get_if<KorvaneError>(&reply)) return set_korvane_error(*error);
  return convert_instances(std::move(std::get<0>(reply)));
}

// A timeout given to resolve_named: absent, seconds, or a refusal.
using Timeout = std::variant<std::monostate, double, ValueRefusal>;

runtime::Task<RefReply> resolve_task(SystemPtr system, std::variant<actor::ActorPath, ValueRefusal> path,
                                     std::optional<actor::NodeId> node, Timeout timeout) {
  // The name refusal comes before the timeout refusal.
  if (auto* refusal = std::get_if<ValueRefusal>(&path)) co_return std::move(*refusal);
  if (auto* refusal = std::get_if<ValueRefusal>(&timeout)) co_return std::move(*refusal);
  const auto& named = std::get<actor::ActorPath>(path);
  auto first = co_await system->resolve_named(named, node);
  // Without a timeout the first result is final, success or error.
  if (first.ok() || std::holds_alternative<std::monostate>(timeout)) co_return placed(*system, std::move(first));
  // Waiting for the name to appear: one attempt about every 200 ms until the
  // deadline, then the last attempt's error. A node that has stopped on its
  // own stays stopped, so no later attempt could succeed: its error comes at
  // once.
  const double seconds = std::min(std::get<double>(timeout), 1e9);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  KorvaneError last = std::move(first).error();
  for (;;) {
    if (auto stopped = system->stopped_error()) co_return std::move(*stopped);
    co_await runtime::sleep_for(kResolvePause);
    // The deadline is checked after the sleep, so the last pause can overrun it by up to 200 ms.
    if (std::chrono::steady_clock::now() >= deadline) co_return last;
    auto attempt = co_await system->resolve_named(named, node);
    if (attempt.ok()) co_return placed(*system, std::move(attempt));
    last = std::move(attempt).error();
  }
}

using StopReply = std::variant<Result<void>, ValueRefusal>;

// A name with a "/" is the path that spawn makes of it (a "/" at either end
// dropped; a form spawn refuses is refused here too); any other name goes to
// the node as given, which tries it and then "actors/{name}".
runtime::Task<StopReply> stop_task(SystemPtr system, std::string name) {
  if (name.find('/') != std::string::npos) {
    auto path = path_of_name(name);
    if (auto* refusal = std::get_if<ValueRefusal>(&path)) co_return std::move(*refusal);
    name = std::get<actor::ActorPath>(path).as_str();
  }
  // A name without "/" reaches the node unchanged.
  co_return co_await system::stop(*system, std::move(name));
}

PyObject* convert_stop(StopReply reply) {
  if (auto* refusal = std::get_if<ValueRefusal>(&reply)) return set_value_error(*refusal);
  return convert_done(std::move(std::get<Result<void>>(reply)));
}

runtime::Task<Result<void>> shutdown_task(SystemPtr system) { co_return co_await system::shutdown(*system); }

runtime::Task<RefReply> system_actor_task(SystemPtr system) {
  auto found = co_await system::system_actor(*system);
  co_return placed(*system, std::move(found));
}

runtime::Task<RefReply> remote_system_task(SystemPtr system, actor::NodeId node) {
  // Resolves the "system/core" path on the given node; the reply is placed like any other
  // reference.
  auto path = actor::ActorPath::from_segments({"system", "core"});
  auto found = co_await system->resolve_named(std::move(path), node);
  co_return placed(*system, std::move(found));
}

// --- argument conversion -------------------------------------------------------------------

actor::ActorId to_actor_id(PyObject* value) {
  auto* id = native_if<PyActorId>(value);
  if (id == nullptr) raise(PyExc_TypeError, "argument 'actor_id': expected ActorId, got '" + type_name(value) + "'");
  return id->id;
}

// Absent or None leaves the node unset, so resolution is not tied to a node.
std::optional<actor::NodeId> to_optional_node(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return actor::NodeId(u128_from_int(value, "node_id"));
}

// A wrong type raises during the call. A negative or non-finite value becomes a refusal that
// surfaces only when awaited, while spawn's backoffs raise at once.
Timeout to_timeout(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::monostate{};
  if (!PyFloat_Check(value) && !PyLong_Check(value)) {
    raise(PyExc_TypeError, "argument 'timeout': expected float, got '" + type_name(value) + "'");
  }
  const double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
  if (!std::isfinite(seconds) || seconds < 0) {
    return ValueRefusal{"timeout must be a finite, non-negative number of seconds"};
  }
  return seconds;
}

// The name and node are converted during the call, and a name that is not a str raises there; only
// a path refused by path_of_name is deferred to the await.
PyObject* resolve_with(PyObject* self, const Arguments& arguments) {
  std::string_view name = to_str(arguments[0], "name");
  auto node = to_optional_node(arguments[1]);
  Timeout timeout = to_timeout(arguments[2]);
  return bridge::spawn(resolve_task(system_of(self), path_of_name(name), node, std::move(timeout)), convert_ref_reply)
      .release()
      .ptr();
}

}  // namespace

PyObject* actor_ref(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("actor_ref", kActorIdParams, 1, args, nargs, kwnames);
  return bridge::spawn(actor_ref_task(system_of(self), to_actor_id(arguments[0])), convert_ref_reply).release().ptr();
}

// The same lookup as actor_ref under another name.
PyObject* refer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("refer", kActorIdParams, 1, args, nargs, kwnames);
  return bridge::spawn(actor_ref_task(system_of(self), to_actor_id(arguments[0])), convert_ref_reply).release().ptr();
}

PyObject* members(PyObject* self) {
  return bridge::spawn(members_task(system_of(self)), convert_listing<std::vector<cluster::MemberInfo>, convert_members>)
      .release()
      .ptr();
}

// Not awaitable: the list is built and returned directly, and a stopped node raises during the
// call.
PyObject* local_actor_names(PyObject* self) {
  const auto system = system_of(self);
  if (auto stopped = system->stopped_error()) return set_korvane_error(*stopped);
  const auto names = system::local_actor_names(*system);
  nb::object list = check(PyList_New(0));
  for (const auto& name : names) append(list.ptr(), check(new_str(name)));
  return list.release().ptr();
}

PyObject* get_named_instances(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("get_named_instances", kNameParams, 1, args, nargs, kwnames);
  // The name is checked during the call; a refused path becomes a ValueError when awaited.
  auto path = path_of_name(to_str(arguments[0], "name"));
  return bridge::spawn(instances_task(system_of(self), std::move(path)), convert_instances_reply).release().ptr();
}

PyObject* all_named_actors(PyObject* self) {
  return bridge::spawn(named_actors_task(system_of(self)),
                       convert_listing<std::vector<cluster::NamedActorInfo>, convert_named_actors>)
      .release()
      .ptr();
}

PyObject* resolve_named(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("resolve_named", kResolveParams, 1, args, nargs, kwnames);
  return resolve_with(self, arguments);
}

PyObject* resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Its docstring marks node_id and timeout keyword-only, unlike resolve_named's; both share
  // resolve_with.
  Arguments arguments("resolve", kResolveParams, 1, args, nargs, kwnames, 1);
  return resolve_with(self, arguments);
}

PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("stop", kStopParams, 1, args, nargs, kwnames);
  // Copied into an owned string because to_str gives a view into the Python str, which the task
  // must not depend on after this call returns.
  std::string name(to_str(arguments[0], "actor_name"));
  return bridge::spawn(stop_task(system_of(self), std::move(name)), convert_stop).release().ptr();
}

PyObject* shutdown(PyObject* self) {
  return bridge::spawn(shutdown_task(system_of(self)), convert_done).release().ptr();
}

PyObject* system_actor(PyObject* self) {
  return bridge::spawn(system_actor_task(system_of(self)), convert_ref_reply).release().ptr();
}

PyObject* remote_system(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("remote_system", kNodeIdParams, 1, args, nargs, kwnames);
  // The node id is converted during the call, so a bad value raises before any awaitable is made.
  const actor::NodeId node(u128_from_int(arguments[0], "node_id"));
  return bridge::spawn(remote_system_task(system_of(self), node), convert_ref_reply).release().ptr();
}

}  // namespace korvane::python::system_members
