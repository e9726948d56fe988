// Slice workers for tests, on the calling thread. Either every other worker
// does its work at once, in start, or none does any until wait, so that the
// feeding thread has to do all of it itself. The engine must give the same
// output as without workers either way.
#pragma once

#include <functional>

#include "slice_workers.h"

class SequentialWorkers final : public SliceWorkers {
public:
    enum Mode { workAtStart, workAtWait };
    SequentialWorkers(int workers, Mode mode) : workers_(workers), mode_(mode) {}
    int count() const override { return workers_; }
    void start(const std::function<void(int worker)>& work) override {
        ++starts;
        work_ = work;
        // The last worker first: it takes the first tasks.
        if (mode_ == workAtStart)
            for (int w = workers_ - 1; w >= 1; --w) work_(w);
    }
    void wait() override {
        if (mode_ == workAtWait && work_)
            for (int w = 1; w < workers_; ++w) work_(w);
        work_ = nullptr;
    }
    // Nothing runs beside the caller, so there is nothing to wait for.
    void relax() override { ++relaxed; }
    int starts = 0;
    int relaxed = 0;

private:
    int workers_;
    Mode mode_;
    std::function<void(int)> work_;
};
