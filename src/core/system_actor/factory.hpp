// The system actor's extension hook.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/task.hpp"
#include "core/system_actor/messages.hpp"

namespace korvane::system_actor {

class ActorFactory {
 public:
  virtual ~ActorFactory() = default;
  virtual bool supports(std::string_view actor_type) const = 0;
  virtual std::vector<std::string> supported_types() const = 0;
  // Answers an "Extension" request; cannot fail.
  virtual runtime::Task<SystemResponse> handle_extension(std::string handler, nlohmann::json payload) = 0;
};

// Supports nothing and refuses every extension.
class DefaultActorFactory final : public ActorFactory {
 public:
  bool supports(std::string_view) const override { return false; }
  std::vector<std::string> supported_types() const override { return {}; }
  runtime::Task<SystemResponse> handle_extension(std::string handler, nlohmann::json payload) override;
};

}  // namespace korvane::system_actor
