// What carries messages to an actor on another node: the interface behind
// every remote reference. Implementations are shared between threads and used
// concurrently; every call is an independent operation.
#pragma once

#include <string>

#include "core/actor/address.hpp"
#include "core/actor/message.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace korvane::actor {

class RemoteTransport {
 public:
  virtual ~RemoteTransport() = default;

  // An ask with raw payload bytes; the answer's payload bytes.
  virtual runtime::Task<Result<Bytes>> request(ActorId target, std::string msg_type, Bytes payload) = 0;
  // A tell with raw payload bytes.
  virtual runtime::Task<Result<void>> send(ActorId target, std::string msg_type, Bytes payload) = 0;
  // An ask of a single or stream message; the answer message.
  virtual runtime::Task<Result<Message>> send_message(ActorId target, Message message) = 0;
  // A tell of a message.
  virtual runtime::Task<Result<void>> send_oneway(ActorId target, Message message) = 0;
};

}  // namespace korvane::actor
