/*
 * Runs each task on its own thread and keeps the thread in a list until it is joined. A task sets
 * its done flag under the mutex as its last step; the next Go joins those that have ended, and
 * Wait joins the rest.
 */
#include "internal/services/background_tasks.hpp"

namespace zub::services {

void BackgroundTasks::Go(std::function<void()> task) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mutex_);
    // Reap threads that have ended so a long-running console keeps no dead threads around.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, which moves the node into the other list and its successor link
      // with it.
      auto next = std::next(it);
      if (*it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<bool>(false);
    tasks_.push_back(Task{std::thread([this, done, task = std::move(task)] {
                            task();
                            std::lock_guard finished_lock(mutex_);
                            *done = true;
                          }),
                          done});
  }
  for (auto& ended : finished) ended.thread.join();
}

void BackgroundTasks::Wait() {
  std::list<Task> all;
  {
    // The list is emptied under the lock but joined outside it: an ending task needs this mutex to
    // set its flag, so joining while holding it would deadlock.
    std::lock_guard lock(mutex_);
    all.swap(tasks_);
  }
  for (auto& task : all) task.thread.join();
}

}  // namespace zub::services
