#pragma once
// A few helper threads owned by one stream decoder, so that the buffers of a
// large compressed message are decompressed together without starting threads
// per message. The threads sleep between jobs and end with the decoder.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "contract_utils/thread.hpp"

namespace arrow_ipc::detail {

template <class Local>
class WorkerPool {
 public:
  using Task = std::function<void(size_t, Local&)>;

  // A job of `items` calls of one task; the task owns what it works on.
  class Job {
    friend class WorkerPool;
    Task task;
    size_t items = 0;
    size_t next = 0;
    size_t finished = 0;
  };
  using JobPtr = std::shared_ptr<Job>;

  // Starts up to `helpers` threads; fewer if the system refuses more: the
  // caller runs what no helper takes.
  explicit WorkerPool(int helpers) {
    (void)contract_utils::start_threads(threads_, helpers > 0 ? static_cast<size_t>(helpers) : 0, [this] { loop(); });
  }

  // Items not yet started are dropped; running ones finish first.
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task(i, local) for every i in [0, n); the helpers take items in
  // the order the jobs were queued. The caller keeps the job until wait()
  // returns, so that the job and what its task holds are let go on the
  // caller's thread, never on a helper (a body may be owned by an object that
  // needs the caller's locks to be released).
  JobPtr submit(size_t n, Task task) {
    auto job = std::make_shared<Job>();
    job->task = std::move(task);
    job->items = n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (n > 0) queue_.push_back(job);
    }
    wake_.notify_all();
    return job;
  }

  // Runs the job's items that no helper took yet on the calling thread (with
  // `caller_local`), then, while helpers finish the ones they took, items of
  // the jobs queued after it. Waiting only for items already taken means
  // that a helper the scheduler leaves asleep on a busy machine never holds
  // the job up, and the caller never sleeps while there is work queued.
  void wait(const JobPtr& job, Local& caller_local) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (job->next < job->items) run_one(lock, job.get(), caller_local);
    while (job->finished < job->items) {
      if (queue_.empty()) {
        done_.wait(lock);
      } else {
        run_one(lock, queue_.front().get(), caller_local);
      }
    }
  }

  void run(size_t n, Task task, Local& caller_local) { wait(submit(n, std::move(task)), caller_local); }

  // Drops the job's items that no thread took yet and waits for those
  // running.
  void cancel(const JobPtr& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (job->next < job->items) std::erase(queue_, job);
    job->items = job->next;
    done_.wait(lock, [&] { return job->finished == job->items; });
  }

 private:
  // Takes the job's next item and runs it; called and returns with the lock
  // held. The job's owner keeps it alive until its last item finished.
  void run_one(std::unique_lock<std::mutex>& lock, Job* job, Local& local) {
    size_t i = job->next++;
    if (job->next == job->items) {
      std::erase_if(queue_, [job](const JobPtr& queued) { return queued.get() == job; });
    }
    lock.unlock();
    job->task(i, local);
    lock.lock();
    if (++job->finished == job->items) done_.notify_all();
  }

  void loop() {
    Local local;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      run_one(lock, queue_.front().get(), local);
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<JobPtr> queue_;  // jobs with items not yet taken, oldest first
  bool stopping_ = false;
};

}  // namespace arrow_ipc::detail
