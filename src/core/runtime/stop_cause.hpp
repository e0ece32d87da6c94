// Why something stopped on its own: written by the part that stopped it (the
// first cause given stays), read by whoever calls on it afterwards.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace korvane::runtime {

class StopCause {
 public:
  void set(std::string why) {
    std::lock_guard lock(mu_);
    if (!why_) why_ = std::move(why);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return why_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> why_;
};

}  // namespace korvane::runtime
