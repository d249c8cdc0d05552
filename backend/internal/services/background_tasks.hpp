#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace zub::services {

// Work a request starts and does not wait for (setups run on after the answer). Each task
// runs on its own thread; the owner's destructor waits for every task, so no task outlives
// the objects it uses.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { Wait(); }

  void Go(std::function<void()> task);
  // Blocks until every task started so far has ended.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under mutex_
  };
  std::mutex mutex_;  // guards tasks_ and every Task::done
  std::list<Task> tasks_;
};

}  // namespace zub::services
