#include "thread_pool.h"

#include <chrono>

namespace {

// How long an idle thread spins before it sleeps.
constexpr auto kSpinTime = std::chrono::milliseconds(1);

// Waits until done() holds, spinning for kSpinTime and then sleeping on
// cv; sleeping counts the sleepers so that the other side knows to notify.
template <class Done>
void await(Done done, std::mutex& mutex, std::condition_variable& cv, std::atomic<int>& sleeping) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (int spins = 0; !done(); ++spins) {
        if ((spins & 63) != 63 || std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
            continue;
        }
        std::unique_lock<std::mutex> lock(mutex);
        sleeping.fetch_add(1);
        cv.wait(lock, done);
        sleeping.fetch_sub(1);
        return;
    }
}

}  // namespace

ThreadPool::ThreadPool(int workers) {
    for (int w = 1; w < workers; ++w) threads_.emplace_back(&ThreadPool::loop, this, w);
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ThreadPool::start(const std::function<void(int worker)>& work) {
    work_ = work;
    busy_.store(int(threads_.size()));
    round_.fetch_add(1);
    if (sleepers_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }
}

void ThreadPool::wait() {
    await([this] { return busy_.load() == 0; }, mutex_, finished_, waiterSleeps_);
}

void ThreadPool::loop(int worker) {
    unsigned seen = 0;
    for (;;) {
        await([&] { return stopping_.load() || round_.load() != seen; }, mutex_, wake_, sleepers_);
        if (stopping_.load()) return;
        seen = round_.load();
        work_(worker);
        if (busy_.fetch_sub(1) == 1 && waiterSleeps_.load() > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.notify_one();
        }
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
