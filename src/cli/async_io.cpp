#include "async_io.h"

#include <utility>

namespace {
// Enough for one buffer to be filled while another is in use and one waits.
constexpr size_t kReadBuffers = 3;
constexpr size_t kWriteBuffers = 4;
}  // namespace

void BufferQueue::push(IoBuffer* b) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        buffers_.push_back(b);
    }
    ready_.notify_one();
}

IoBuffer* BufferQueue::pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !buffers_.empty(); });
    IoBuffer* b = buffers_.front();
    buffers_.pop_front();
    return b;
}

IoBuffer* BufferQueue::front() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_.empty() ? nullptr : buffers_.front();
}

ReadAhead::ReadAhead(FILE* in, std::function<size_t()> nextSize, size_t capacity)
    : in_(in), nextSize_(std::move(nextSize)), buffers_(kReadBuffers) {
    for (IoBuffer& b : buffers_) {
        b.bytes.resize(capacity);
        free_.push(&b);
    }
    thread_ = std::thread(&ReadAhead::run, this);
}

ReadAhead::~ReadAhead() {
    // The reader stops after the empty sample that ends the input; until
    // then it may wait for a free buffer, so every buffer is handed back.
    while (!ended_) {
        IoBuffer* b = filled_.pop();
        ended_ = b->size == 0;
        free_.push(b);
    }
    thread_.join();
}

IoBuffer* ReadAhead::next() {
    IoBuffer* b = filled_.pop();
    if (b->size == 0) ended_ = true;
    return b;
}

void ReadAhead::run() {
    for (;;) {
        IoBuffer* b = free_.pop();
        const size_t want = nextSize_();
        size_t got = 0;
        while (got < want) {
            const size_t n = std::fread(b->bytes.data() + got, 1, want - got, in_);
            if (n == 0) break;
            got += n;
        }
        const bool error = std::ferror(in_) != 0;
        if (error) {
            failed_ = true;
            got = 0;
        }
        b->size = got;
        filled_.push(b);
        if (got == 0) return;
    }
}

WriteBehind::WriteBehind(std::function<bool(const uint8_t*, size_t)> write, size_t capacity)
    : write_(std::move(write)), buffers_(kWriteBuffers) {
    for (IoBuffer& b : buffers_) {
        b.bytes.resize(capacity);
        free_.push(&b);
    }
    thread_ = std::thread(&WriteBehind::run, this);
}

WriteBehind::~WriteBehind() {
    finish();
}

bool WriteBehind::finish() {
    if (thread_.joinable()) {
        queued_.push(&stop_);
        thread_.join();
    }
    return !failed_;
}

void WriteBehind::run() {
    for (;;) {
        IoBuffer* b = queued_.pop();
        if (b == &stop_) return;
        if (!failed_ && b->size > 0) failed_ = !write_(b->bytes.data(), b->size);
        free_.push(b);
    }
}
