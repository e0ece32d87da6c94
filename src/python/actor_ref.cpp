/*
 * Implements the Python ActorRef type over a native actor reference. ask and tell turn a Python
 * object into an outgoing message, start a coroutine on a runtime context through the bridge, and
 * convert its result back into a Python value or exception. Each wrapper holds a weak link to its
 * node, so a send left undelivered by a stopped node reports why that node stopped. as_any and
 * as_type build proxies from korvane.core.remote around a fresh copy of the reference.
 */
#include "actor_ref.hpp"

#include <variant>

#include "bridge.hpp"
#include "call_args.hpp"
#include "codec.hpp"
#include "core/runtime/runtime.hpp"
#include "core/zerocopy.hpp"
#include "errors.hpp"
#include "ids.hpp"
#include "message.hpp"
#include "system.hpp"

namespace nb = nanobind;

namespace korvane::python {
namespace {

using actor::Message;

// Parameter names for the argument parser: ask and tell take one msg, and as_type takes one cls.
constexpr const char* kMsgParams[] = {"msg"};
constexpr const char* kClsParams[] = {"cls"};

// What an ask completes with: the failure, the reply to decode holding the
// lock, or a reply already decoded (a zero-copy stream, reassembled first).
using AskReply = std::variant<KorvaneError, Message, bridge::Outcome>;
using NodeLink = std::weak_ptr<const system::ActorSystem>;

// A local actor that could not take the message because its node stopped on
// its own is gone for that reason: the failure says why the node stopped, as
// every other call on that node does.
KorvaneError explained(KorvaneError error, const NodeLink& node) {
  // Only undelivered errors are rewritten, and only while the node can still be reached and
  // reports a stop error; in every other case the original error stands.
  if (!actor::undelivered(error)) return error;
  const auto system = node.lock();
  if (!system) return error;
  auto stopped = system->stopped_error();
  return stopped ? std::move(*stopped) : std::move(error);
}

runtime::Task<AskReply> ask_task(actor::ActorRef ref, Message message, NodeLink node) {
  auto reply = co_await ref.send(std::move(message));
  if (!reply.ok()) co_return explained(std::move(reply).error(), node);
  Message answer = std::move(reply).value();
  // A zero-copy stream reply is reassembled and decoded on the runtime here; any other reply is
  // returned raw, to be decoded later by decode_single.
  if (answer.is_stream() && answer.msg_type() == zerocopy::kDescriptorType) {
    bridge::Outcome decoded = co_await decode_message_to_pyobject(std::move(answer));
    co_return decoded;
  }
  co_return answer;
}

PyObject* set_outcome(bridge::Outcome outcome) {
  // release hands the owned reference to the caller as the method's result.
  if (!outcome.is_error) return outcome.object.release();
  PyObject* exception = outcome.object.get();
  // The error is raised with its own type and instance, and nullptr tells Python that an exception
  // is set.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  return nullptr;
}

PyObject* convert_ask(AskReply reply) {
  // The variant is checked in order: a failure, then a raw message, then an already decoded
  // outcome.
  if (auto* error = std::get_if<KorvaneError>(&reply)) return set_korvane_error(*error);
  if (auto* message = std::get_if<Message>(&reply)) return decode_single(std::move(*message));
  return set_outcome(std::move(std::get<bridge::Outcome>(reply)));
}

PyObject* convert_tell(Result<void> result) {
  if (!result.ok()) return set_korvane_error(result.error());
  return none();
}

runtime::Task<Result<void>> tell_task(actor::ActorRef ref, Message message, NodeLink node) {
  auto sent = co_await ref.send_oneway(std::move(message));
  if (!sent.ok()) co_return explained(std::move(sent).error(), node);
  co_return sent;
}

const actor::ActorRef& ref_of(PyObject* self) { return native<PyActorRef>(self).ref; }

std::size_t context_of(PyObject* self) {
  const auto& context = native<PyActorRef>(self).context;
  // A reference bound to a context always runs its calls there; otherwise the runtime picks the
  // local context or the next one.
  return context ? *context : runtime::Runtime::get().local_or_next_index();
}

PyObject* ref_ask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("ask", kMsgParams, 1, args, nargs, kwnames);
  Message message = outgoing_message(arguments[0]);
  // The lambda captures its own copies of the reference and the node link, so the task does not
  // depend on self once the call returns.
  auto make = [ref = ref_of(self), message = std::move(message), node = native<PyActorRef>(self).node]() mutable {
    return ask_task(std::move(ref), std::move(message), std::move(node));
  };
  // convert_ask turns the task's AskReply into the Python result or exception; the returned
  // object's reference passes to the caller.
  return bridge::spawn_on(context_of(self), std::move(make), convert_ask).release().ptr();
}

PyObject* ref_tell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("tell", kMsgParams, 1, args, nargs, kwnames);
  Message message = outgoing_message(arguments[0]);
  auto make = [ref = ref_of(self), message = std::move(message), node = native<PyActorRef>(self).node]() mutable {
    return tell_task(std::move(ref), std::move(message), std::move(node));
  };
  // The same path as ask, with convert_tell giving None on success.
  return bridge::spawn_on(context_of(self), std::move(make), convert_tell).release().ptr();
}

PyObject* ref_is_local(PyObject* self) { return PyBool_FromLong(ref_of(self).is_local()); }

PyObject* ref_actor_id(PyObject* self) { return new_actor_id(ref_of(self).actor_id()); }

PyObject* ref_repr(PyObject* self) {
  const auto& ref = ref_of(self);
  return new_str("ActorRef(id=" + actor::to_string(ref.actor_id()) + ", local=" + (ref.is_local() ? "true" : "false") +
                 ")");
}

// Imported on every call; check raises if the import fails.
nb::object remote_module() { return check(PyImport_ImportModule("korvane.core.remote")); }

PyObject* ref_as_any(PyObject* self) {
  nb::object module = remote_module();
  nb::object proxy = check(PyObject_GetAttrString(module.ptr(), "ActorProxy"));
  nb::object copy = check(new_actor_ref(native<PyActorRef>(self)));
  // Passing None for both method lists gives the untyped proxy, whereas as_type passes the lists
  // from _extract_methods.
  return PyObject_CallFunctionObjArgs(proxy.ptr(), copy.ptr(), Py_None, Py_None, nullptr);
}

PyObject* ref_as_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments arguments("as_type", kClsParams, 1, args, nargs, kwnames);
  nb::object module = remote_module();
  nb::object extract = check(PyObject_GetAttrString(module.ptr(), "_extract_methods"));
  nb::object extracted = check(PyObject_CallOneArg(extract.ptr(), arguments[0]));
  // Items 0 and 1 of what _extract_methods returns become the plain and async method arguments of
  // ActorProxy.
  nb::object methods = check(PySequence_GetItem(extracted.ptr(), 0));
  nb::object async_methods = check(PySequence_GetItem(extracted.ptr(), 1));
  nb::object proxy = check(PyObject_GetAttrString(module.ptr(), "ActorProxy"));
  // Each proxy wraps a new ActorRef object copied from this one.
  nb::object copy = check(new_actor_ref(native<PyActorRef>(self)));
  return PyObject_CallFunctionObjArgs(proxy.ptr(), copy.ptr(), methods.ptr(), async_methods.ptr(), nullptr);
}

constexpr const char* kMessageKinds =
    "\n"
    "The message can be:\n"
    "- Any Python object: automatically pickled for Python-to-Python communication\n"
    "- Message: uses JSON encoding for talking to native actors\n";

// The docstring starts with the signature and a "--" line, the form CPython reads as a text
// signature.
const std::string kAskDoc = std::string("ask($self, msg)\n--\n\n") +
                            "Send a message and wait for response (supports both single and stream responses)\n" +
                            kMessageKinds +
                            "\n"
                            "Returns:\n"
                            "- For Python actors: the original Python object returned by receive(), as a copy "
                            "(the reply is pickled and unpickled, so it must be picklable, also within one node); "
                            "through a remote reference, a Message whose payload holds the pickle (empty for "
                            "None)\n"
                            "- For native actors: a Message object";
const std::string kTellDoc = std::string("tell($self, msg)\n--\n\n") +
                             "Send a message without waiting for response (fire-and-forget)\n" + kMessageKinds;

// Both tables end with an all-null entry, which CPython uses as the terminator.
PyGetSetDef g_getset[] = {
    {"actor_id", entry_getter<ref_actor_id>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"is_local", entry_noargs<ref_is_local>, METH_NOARGS, "is_local($self)\n--\n\n"},
    {"ask", fastcall<ref_ask>(), METH_FASTCALL | METH_KEYWORDS, kAskDoc.c_str()},
    {"tell", fastcall<ref_tell>(), METH_FASTCALL | METH_KEYWORDS, kTellDoc.c_str()},
    {"as_any", entry_noargs<ref_as_any>, METH_NOARGS,
     "as_any($self)\n--\n\nReturn an untyped proxy that forwards any method call to the remote actor."},
    {"as_type", fastcall<ref_as_type>(), METH_FASTCALL | METH_KEYWORDS,
     "as_type($self, cls)\n--\n\nReturn a typed proxy based on the given class definition."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(entry_unary<ref_repr>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

}  // namespace

PyObject* new_actor_ref(PyActorRef ref) { return new_instance(std::move(ref)); }

Message outgoing_message(PyObject* msg) {
  if (auto* message = native_if<PyMessage>(msg)) {
    // A streaming Message sends only its type with an empty payload; a non-streaming one sends its
    // payload, or empty bytes when it has none.
    if (message->stream) return Message::single(message->msg_type, Bytes{});
    return Message::single(message->msg_type, message->payload.value_or(Bytes{}));
  }
  // Any other Python object goes through the Python payload encoding.
  return encode_python_payload(msg);
}

void add_actor_ref(nb::module_& module) {
  add_class<PyActorRef>(module, "ActorRef", "Python wrapper for ActorRef", g_slots);
}

}  // namespace korvane::python
