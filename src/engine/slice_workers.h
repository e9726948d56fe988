// What the engine needs from a host that lets it rewrite slices side by
// side. The engine starts no thread of its own: the host brings them.
#pragma once

#include <functional>

class SliceWorkers {
public:
    virtual ~SliceWorkers() = default;

    // How many calls of a task may run at the same time, at least 1.
    virtual int count() const = 0;

    // Calls task(t, w) once for every t from 0 to tasks - 1 and returns when
    // all calls have returned. Calls that overlap in time have different w,
    // each from 0 to count() - 1.
    virtual void run(int tasks, const std::function<void(int task, int worker)>& task) = 0;
};
