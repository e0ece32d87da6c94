// The threads on which sync generators are drained.
//
// A plain Python generator runs on the thread that advances it, and code that
// holds something bound to its thread across a yield (a lock, a thread-local
// value, a sqlite3 connection) relies on that. So each generator being drained
// has a thread of its own from its first item to its end, and none of the
// executor's shared threads waits for its reader. The pool grows with the
// number of generators being drained; a thread that has had nothing to do for
// a while ends, and its Python thread state, with the thread-local values of
// the generators it ran, goes with it. The threads are named "python-gen-{n}"
// (also in the OS).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace korvane::python {

class GeneratorThreads {
 public:
  // What the pool runs: on a thread of its own or, when no thread can be
  // started for it, not at all, told why on the caller's thread instead.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
    virtual void refused(const std::string& reason) = 0;
  };

  // The process-wide pool; never destroyed, so no exit path waits for it.
  static GeneratorThreads& global();

  GeneratorThreads();
  GeneratorThreads(const GeneratorThreads&) = delete;
  GeneratorThreads& operator=(const GeneratorThreads&) = delete;

  // Runs the job on an idle thread of the pool, or on a new one. When no
  // thread can be started (the process is at its thread limit), calls the
  // job's refused instead, before it returns.
  void run(std::unique_ptr<Job> job);

  // For tests: how long an idle thread waits for another generator before it
  // ends (5 s unless set), and how many of the next jobs find no thread: no
  // idle one, and a start that fails as at the process's thread limit.
  void set_idle_life(std::chrono::milliseconds life);
  void fail_next_starts(std::size_t count);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::python
