// What the engine needs from a host that lets it rewrite slices side by
// side. The engine starts no thread of its own: the host brings them.
#pragma once

#include <functional>

class SliceWorkers {
public:
    virtual ~SliceWorkers() = default;

    // Workers there are, the thread that feeds the engine counted: at least 1.
    virtual int count() const = 0;

    // Calls work(w) once for every w from 1 to count() - 1, each on a thread
    // of its own, and returns without waiting for them; the feeding thread
    // goes on as worker 0. The calls return when the engine stops them.
    virtual void start(const std::function<void(int worker)>& work) = 0;

    // Returns when every call of the last start has returned.
    virtual void wait() = 0;

    // Called by a worker that has found nothing to do idleRounds times in a
    // row, or waits for another one to finish something: lets other threads
    // run, and after a while (work stops coming when the input does) sleeps
    // a little.
    virtual void relax(int idleRounds) = 0;
};
