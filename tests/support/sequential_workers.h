// Slice workers for tests, on the calling thread: the other workers only run
// when the engine stops them, so the feeding thread does every job itself,
// deterministically. The engine must give the
// same output as without workers.
#pragma once

#include <functional>

#include "mpeg2requant/requantizer.h"

class SequentialWorkers final : public mpeg2requant::SliceWorkers {
public:
    explicit SequentialWorkers(int workers) : m_workers(workers) {}
    int count() const override { return m_workers; }
    void start(const std::function<void(int worker)>& work) override {
        ++starts;
        m_work = work;
    }
    void wait() override {
        if (m_work)
            for (int w = 1; w < m_workers; ++w) m_work(w);
        m_work = nullptr;
    }
    // Nothing runs beside the caller, so there is nothing to wait for.
    void relax(int) override { ++relaxed; }
    int starts = 0;
    int relaxed = 0;

private:
    int m_workers;
    std::function<void(int)> m_work;
};
