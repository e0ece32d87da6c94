// The threads on which sync generators are drained.
//
// A plain Python generator runs on the thread that advances it, and code that
// holds something bound to its thread across a yield (a lock, a thread-local
// value, a sqlite3 connection) relies on that. So each generator being drained
// has a thread of its own from its first item to its end, and none of the
// executor's shared threads waits for its reader. The pool grows with the
// number of generators being drained; a thread that has had nothing to do for
// a while ends. The threads are named "python-gen-{n}" (also in the OS).
#pragma once

#include <memory>

#include "executor.hpp"

namespace korvane::python {

class GeneratorThreads {
 public:
  // The process-wide pool; never destroyed, so no exit path waits for it.
  static GeneratorThreads& global();

  GeneratorThreads();
  GeneratorThreads(const GeneratorThreads&) = delete;
  GeneratorThreads& operator=(const GeneratorThreads&) = delete;

  // Runs the job on an idle thread of the pool, or on a new one; false,
  // dropping the job, when no thread can be started.
  bool run(std::unique_ptr<PythonExecutor::Job> job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::python
