// Slice workers for tests, on the calling thread: the other workers only run
// when the engine stops them, so the feeding thread does every job itself,
// deterministically. The engine must give the
// same output as without workers.
#pragma once

#include <functional>

#include "mpeg2requant/requantizer.h"

class SequentialWorkers final : public mpeg2requant::SliceWorkers {
public:
    explicit SequentialWorkers(int workers) : workers_(workers) {}
    int count() const override { return workers_; }
    void start(const std::function<void(int worker)>& work) override {
        ++starts;
        work_ = work;
    }
    void wait() override {
        if (work_)
            for (int w = 1; w < workers_; ++w) work_(w);
        work_ = nullptr;
    }
    // Nothing runs beside the caller, so there is nothing to wait for.
    void relax(int) override { ++relaxed; }
    int starts = 0;
    int relaxed = 0;

private:
    int workers_;
    std::function<void(int)> work_;
};
