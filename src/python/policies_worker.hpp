// WorkerInfo: a worker described from Python, and its face as a policy Worker.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "core/policies/policies.hpp"

namespace korvane::python::policies {

// The state of one WorkerInfo. Texts never change; the flag and counters are
// shared by every copy of the WorkerInfo and every wrapper made from it.
struct WorkerCells {
  WorkerCells(std::string u, std::string m) : url(std::move(u)), model_id(std::move(m)) {}

  const std::string url;
  const std::string model_id;
  std::atomic<bool> healthy{true};
  std::atomic<std::uint64_t> load{0};
  std::atomic<std::uint64_t> processed{0};
};

// The native value behind the Python class WorkerInfo.
struct PyWorkerInfo {
  std::shared_ptr<WorkerCells> cells;
};

// A WorkerInfo as the policies see it.
class PyWorkerWrapper final : public korvane::policies::Worker {
 public:
  explicit PyWorkerWrapper(PyWorkerInfo inner) : inner_(std::move(inner)) {}

  std::string debug_string() const override;
  std::string_view url() const override { return inner_.cells->url; }
  bool is_healthy() const override { return inner_.cells->healthy.load(std::memory_order_relaxed); }
  void set_healthy(bool healthy) override { inner_.cells->healthy.store(healthy, std::memory_order_relaxed); }
  std::uint64_t load() const override { return inner_.cells->load.load(std::memory_order_relaxed); }
  void increment_load() override;
  void decrement_load() override;
  void increment_processed() override;
  std::uint64_t processed() const override { return inner_.cells->processed.load(std::memory_order_relaxed); }
  std::string model_id() const override { return inner_.cells->model_id; }

 private:
  PyWorkerInfo inner_;
};

// Registers the class WorkerInfo.
void add_worker_info(nanobind::module_& module);

// `value` as a list of wrapped workers: a list, tuple or other sequence (not a
// str) of WorkerInfo objects. Raises TypeError naming `name` otherwise.
std::vector<korvane::policies::WorkerHandle> to_workers(PyObject* value, const char* name);

}  // namespace korvane::python::policies
