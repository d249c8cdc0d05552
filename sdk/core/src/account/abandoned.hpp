#pragma once

// The work an account leaves behind when it is shut down while one of its threads is held in
// the application's code (its log callback, say) or waits behind one that is: the shutdown does
// not wait for such a thread, and once the application lets it go it finds the account gone
// (the store sealed, the relay connection's queues closed, the callbacks closed) and winds
// down. What it still writes to the log on its way out is no longer the application's to
// hear: the lines written on the threads of such work are dropped.

#include <functional>

namespace vumo::core::account::abandoned {

// The threads on which `on_its_thread` answers true, as abandoned work, from construction to
// destruction. `on_its_thread` is asked on the thread that writes a line, and must stay valid
// (what it looks at too) until the destructor, which waits while it is being asked.
class Work {
 public:
  explicit Work(std::function<bool()> on_its_thread);
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

 private:
  std::function<bool()> on_its_thread_;
};

// True on a thread of abandoned work. Cheap while there is none.
bool here();

}  // namespace vumo::core::account::abandoned
