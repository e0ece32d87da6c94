// Entry points for the Python tests of the executor, compiled only into test
// builds (KORVANE_TEST_HOOKS) and reached through ctypes. Each is called
// holding the lock and returns a new reference, or null with the error set.
#ifdef KORVANE_TEST_HOOKS

#include <Python.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nanobind/nanobind.h>

#include "executor.hpp"
#include "generator_threads.hpp"

namespace korvane::python {
namespace {

template <class F>
class CallJob final : public PythonExecutor::Job {
 public:
  explicit CallJob(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

template <class F>
std::unique_ptr<PythonExecutor::Job> job(F f) {
  return std::make_unique<CallJob<F>>(std::move(f));
}

}  // namespace
}  // namespace korvane::python

using korvane::python::PythonExecutor;

// On a pool of one thread, held busy until `count` jobs are queued: the order
// in which the jobs ran, then whether a job could still be queued after a job
// that failed (its failure ends the pool's only thread).
extern "C" NB_EXPORT PyObject* korvane_test_executor_fifo(PyObject* count_object) {
  const long count = PyLong_AsLong(count_object);
  if (count < 0 && PyErr_Occurred()) return nullptr;
  std::vector<long> order;
  bool accepted_after_fault = true;
  Py_BEGIN_ALLOW_THREADS {
    PythonExecutor pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::mutex mu;
    pool.submit(korvane::python::job([released] { released.wait(); }));
    std::promise<void> all_ran;
    for (long i = 0; i < count; ++i) {
      pool.submit(korvane::python::job([i, &mu, &order, &all_ran, count] {
        std::lock_guard lock(mu);
        order.push_back(i);
        if (static_cast<long>(order.size()) == count) all_ran.set_value();
      }));
    }
    release.set_value();
    if (count > 0) all_ran.get_future().wait();
    std::promise<void> faulted;
    pool.submit(korvane::python::job([&faulted] {
      faulted.set_value();
      throw std::runtime_error("job fault");
    }));
    faulted.get_future().wait();
    // The thread is gone once its exit guard has run; wait for the refusal.
    for (int tries = 0; tries < 1000 && accepted_after_fault; ++tries) {
      accepted_after_fault = pool.submit(korvane::python::job([] {}));
      if (accepted_after_fault) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Py_END_ALLOW_THREADS;
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (long i : order) {
    PyObject* item = PyLong_FromLong(i);
    if (item == nullptr || PyList_Append(list, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return Py_BuildValue("(NO)", list, accepted_after_fault ? Py_True : Py_False);
}

// Sets how long an idle generator thread waits before it ends (in seconds),
// and how many of the next generator thread starts fail.
extern "C" NB_EXPORT PyObject* korvane_test_generator_threads(PyObject* idle_seconds, PyObject* failing_starts) {
  const double seconds = PyFloat_AsDouble(idle_seconds);
  const long failing = PyLong_AsLong(failing_starts);
  if (PyErr_Occurred()) return nullptr;
  auto& pool = korvane::python::GeneratorThreads::global();
  pool.set_idle_life(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  pool.fail_next_starts(static_cast<std::size_t>(failing));
  Py_RETURN_NONE;
}

// The number of thread states of the interpreter, read holding the lock, so
// that none is deleted while they are counted.
extern "C" NB_EXPORT PyObject* korvane_test_thread_states() {
  long count = 0;
  for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); state != nullptr;
       state = PyThreadState_Next(state)) {
    ++count;
  }
  return PyLong_FromLong(count);
}

// What the calling thread's thread state says of its thread: (thread id,
// native thread id).
extern "C" NB_EXPORT PyObject* korvane_test_thread_state_ids() {
  PyThreadState* state = PyThreadState_Get();
  return Py_BuildValue("(kk)", state->thread_id, state->native_thread_id);
}

#endif  // KORVANE_TEST_HOOKS
