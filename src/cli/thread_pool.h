// A fixed set of threads for the engine's side-by-side slices; the thread
// that feeds the engine is worker 0, so n workers take n - 1 threads.
// Slices come every few microseconds while the input flows, so a worker
// without work first only yields, and sleeps in short naps once the input
// has stalled for a while.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mpeg2requant/requantizer.h"

class ThreadPool final : public mpeg2requant::SliceWorkers {
public:
    explicit ThreadPool(int workers);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int count() const override { return int(threads_.size()) + 1; }
    void start(const std::function<void(int worker)>& work) override;
    void wait() override;
    void relax(int idleRounds) override;

private:
    void loop(int worker);

    std::vector<std::thread> threads_;
    // Guarded by mutex_: the engine starts its workers once per stream, so
    // handing a round over need not be quick.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::function<void(int)> work_;
    int busy_ = 0;  // threads still working on the current round
    unsigned round_ = 0;
    bool stopping_ = false;
};
