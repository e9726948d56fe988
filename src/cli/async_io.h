// Input read ahead of the engine and output written behind it, each on a
// thread of its own, so that the thread feeding the engine does only that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct IoBuffer {
    // Not cleared when allocated: every byte is written before it is read,
    // and a page is only touched when a block first needs it.
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t size = 0;

    void allocate(size_t n) {
        bytes.reset(new uint8_t[n]);
        capacity = n;
    }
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

// Reads the input in blocks of `capacity` bytes, a few ahead.
class ReadAhead {
public:
    ReadAhead(FILE* in, size_t capacity);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next block, of size 0 at the end of the input or after a read
    // error (failed() tells which). Hand it back with release.
    IoBuffer* next();
    // The block next() will give, if it has been read already; it stays
    // where it is until it has been given and released.
    const IoBuffer* peek() { return filled_.front(); }
    void release(IoBuffer* b) { free_.push(b); }
    bool failed() const { return failed_; }

private:
    void run();

    FILE* in_;
    std::vector<IoBuffer> buffers_;
    BufferQueue free_;
    BufferQueue filled_;
    bool ended_ = false;  // on the side that takes the blocks
    std::atomic<bool> failed_{false};  // set before the block that ends the input is queued
    std::thread thread_;
};

// Samples of the sizes asked for, cut out of the blocks a ReadAhead reads:
// in place where a sample lies in one block, put together where it spans
// two. A sample stays valid until the next call of next().
class SampleCutter {
public:
    struct Span {
        const uint8_t* data;
        size_t size;
    };
    explicit SampleCutter(ReadAhead& blocks) : blocks_(blocks) {}
    ~SampleCutter();
    SampleCutter(const SampleCutter&) = delete;
    SampleCutter& operator=(const SampleCutter&) = delete;

    // Up to `size` bytes; fewer at the end of the input, none after it.
    Span next(size_t size);
    // The bytes the next call of next(size) will give, when they lie in a
    // block read already; otherwise none. They stay where they are until
    // the call after that. With skip, the `size` bytes behind the next
    // `skip` ones, which a call of next(skip) and then next(size) will give,
    // when they lie whole in this block or the next one; they stay until the
    // call after those two.
    Span peek(size_t size, size_t skip = 0);
    // Up to `size` of the input's first bytes (fewer when its first block
    // holds fewer), before any has been taken; they stay to be taken.
    Span head(size_t size);

private:
    bool fetch();  // the next block; false at the end of the input

    ReadAhead& blocks_;
    IoBuffer* block_ = nullptr;
    size_t offset_ = 0;
    bool ended_ = false;
    std::vector<uint8_t> joined_;
};

// Writes buffers with write(data, size), which answers false when it fails.
class WriteBehind {
public:
    WriteBehind(std::function<bool(const uint8_t*, size_t)> write, size_t capacity);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Room for `size` more bytes, at most the capacity, at the end of the
    // buffer being filled; written by add(size) or fewer.
    uint8_t* room(size_t size);
    void add(size_t size) { filling_->size += size; }
    // Waits until everything queued is written; false when a write failed.
    bool finish();

private:
    void run();

    std::function<bool(const uint8_t*, size_t)> write_;
    std::vector<IoBuffer> buffers_;
    IoBuffer* filling_ = nullptr;
    IoBuffer stop_;
    BufferQueue free_;
    BufferQueue queued_;
    bool failed_ = false;  // written by the writing thread before it ends
    std::thread thread_;
};
