/*
 * Runs one job per round on all its threads: start() stores the job and raises round_, each thread
 * runs it once with its own number, and the last one done wakes wait(). A start() must be followed
 * by wait() before the next start().
 */
#include "thread_pool.h"

#include <chrono>

ThreadPool::ThreadPool(int workers) {
    for (int w = 1; w < workers; ++w) threads_.emplace_back(&ThreadPool::loop, this, w);
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a thread about to sleep cannot miss the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ThreadPool::start(const std::function<void(int worker)>& work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_ = work;
        busy_ = int(threads_.size());
        ++round_;
    }
    wake_.notify_all();
}

void ThreadPool::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return busy_ == 0; });
}

void ThreadPool::loop(int worker) {
    // Counting from 0 lets a thread that comes up after the first start() still see round_ at 1
    // and join in.
    for (unsigned seen = 0;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
            if (stopping_) return;
            seen = round_;
        }
        // work_ changes only in start, which comes again only after wait.
        work_(worker);
        std::lock_guard<std::mutex> lock(mutex_);
        if (--busy_ == 0) finished_.notify_all();
    }
}

void ThreadPool::relax(int idleRounds) {
    // About a millisecond of yielding, then naps of a tenth of one.
    constexpr int kYieldingRounds = 2000;
    if (idleRounds < kYieldingRounds)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}
