// Input read ahead of the engine and output written behind it, each on a
// thread of its own, so that the thread feeding the engine does only that.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct IoBuffer {
    std::vector<uint8_t> bytes;
    size_t size = 0;
};

// Buffers handed from one thread to the other, in order.
class BufferQueue {
public:
    void push(IoBuffer* b);
    IoBuffer* pop();  // waits for one
    IoBuffer* front();  // the next one if there is one already, without taking it

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<IoBuffer*> buffers_;
};

// Reads samples of the sizes nextSize gives, a few ahead.
class ReadAhead {
public:
    ReadAhead(FILE* in, std::function<size_t()> nextSize, size_t capacity);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next sample, of size 0 at the end of the input or after a read
    // error (failed() tells which). Hand it back with release.
    IoBuffer* next();
    // The sample next() will give, if it has been read already; it stays
    // where it is until it has been given and released.
    const IoBuffer* peek() { return filled_.front(); }
    void release(IoBuffer* b) { free_.push(b); }
    bool failed() const { return failed_; }

private:
    void run();

    FILE* in_;
    std::function<size_t()> nextSize_;
    std::vector<IoBuffer> buffers_;
    BufferQueue free_;
    BufferQueue filled_;
    bool ended_ = false;  // seen by the reading side only
    bool failed_ = false; // written before the last sample is queued
    std::thread thread_;
};

// Writes buffers with write(data, size), which answers false when it fails.
class WriteBehind {
public:
    WriteBehind(std::function<bool(const uint8_t*, size_t)> write, size_t capacity);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // A buffer to fill, once one is free.
    IoBuffer* take() { return free_.pop(); }
    // Queues the first size bytes of b.
    void write(IoBuffer* b) { queued_.push(b); }
    // Waits until everything queued is written; false when a write failed.
    bool finish();

private:
    void run();

    std::function<bool(const uint8_t*, size_t)> write_;
    std::vector<IoBuffer> buffers_;
    IoBuffer stop_;
    BufferQueue free_;
    BufferQueue queued_;
    bool failed_ = false;  // written by the writing thread before it ends
    std::thread thread_;
};
