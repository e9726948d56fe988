// A fixed set of threads that run the engine's side-by-side slices. The
// calling thread works along as worker 0, so n workers take n - 1 threads.
// Samples follow each other within a fraction of a millisecond, so idle
// threads first spin for a while before they sleep: waking sleeping threads
// for every sample costs more than rewriting its slices.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "slice_workers.h"

class ThreadPool final : public SliceWorkers {
public:
    explicit ThreadPool(int workers);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int count() const override { return int(threads_.size()) + 1; }
    void run(int tasks, const std::function<void(int task, int worker)>& task) override;

private:
    void work(int worker);
    // Takes tasks of the current round until none is left.
    void take(int worker);

    std::vector<std::thread> threads_;
    const std::function<void(int, int)>* task_ = nullptr;
    int tasks_ = 0;
    std::atomic<int> nextTask_{0};
    std::atomic<int> busy_{0};  // threads still working on the current round
    std::atomic<unsigned> round_{0};
    std::atomic<bool> stopping_{false};

    // Sleeping, on either side.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::atomic<int> sleepers_{0};
    std::atomic<int> runnerSleeps_{0};
};
