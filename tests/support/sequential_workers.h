// Slice workers for tests: every task on the calling thread, in an order
// that is not the slices' own, with worker numbers taken in turn. The engine
// must give the same output as without workers.
#pragma once

#include <functional>

#include "slice_workers.h"

class SequentialWorkers final : public SliceWorkers {
public:
    explicit SequentialWorkers(int workers) : workers_(workers) {}
    int count() const override { return workers_; }
    void run(int tasks, const std::function<void(int task, int worker)>& task) override {
        ++rounds;
        // Odd tasks first, then even ones, each from the back.
        int turn = 0;
        for (int parity : {1, 0})
            for (int t = tasks - 1; t >= 0; --t)
                if ((t & 1) == parity) task(t, turn++ % workers_);
    }
    int rounds = 0;

private:
    int workers_;
};
