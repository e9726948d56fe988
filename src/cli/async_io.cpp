#include "async_io.h"

#include <algorithm>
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

ReadAhead::ReadAhead(FILE* in, size_t capacity) : in_(in), buffers_(kReadBuffers) {
    for (IoBuffer& b : buffers_) {
        b.allocate(capacity);
        free_.push(&b);
    }
    thread_ = std::thread(&ReadAhead::run, this);
}

ReadAhead::~ReadAhead() {
    // The reader stops after the empty block that ends the input; until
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
        const size_t want = b->capacity;
        size_t got = 0;
        while (got < want) {
            const size_t n = std::fread(b->bytes.get() + got, 1, want - got, in_);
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

SampleCutter::~SampleCutter() {
    if (block_ != nullptr) blocks_.release(block_);
}

bool SampleCutter::fetch() {
    if (block_ != nullptr) blocks_.release(block_);
    block_ = blocks_.next();
    offset_ = 0;
    if (block_->size > 0) return true;
    blocks_.release(block_);
    block_ = nullptr;
    ended_ = true;
    return false;
}

SampleCutter::Span SampleCutter::next(size_t size) {
    if (ended_ || ((block_ == nullptr || offset_ == block_->size) && !fetch())) return {nullptr, 0};
    if (block_->size - offset_ >= size) {
        const Span s{block_->bytes.get() + offset_, size};
        offset_ += size;
        return s;
    }
    joined_.resize(size);
    size_t got = 0;
    while (got < size && (offset_ < block_->size || fetch())) {
        const size_t take = std::min(size - got, block_->size - offset_);
        std::copy_n(block_->bytes.get() + offset_, take, joined_.data() + got);
        offset_ += take;
        got += take;
    }
    return {joined_.data(), got};
}

SampleCutter::Span SampleCutter::peek(size_t size, size_t skip) {
    if (block_ == nullptr) return {nullptr, 0};
    const size_t left = block_->size - offset_;
    if (left >= skip + size) return {block_->bytes.get() + offset_ + skip, size};
    if (left <= skip) {
        // In the next block, whose bytes stay until it has been taken and given back.
        const size_t into = skip - left;
        const IoBuffer* following = blocks_.peek();
        if (following != nullptr && following->size >= into + size) return {following->bytes.get() + into, size};
    }
    return {nullptr, 0};
}

SampleCutter::Span SampleCutter::head(size_t size) {
    if (block_ == nullptr && (ended_ || !fetch())) return {nullptr, 0};
    return {block_->bytes.get() + offset_, std::min(size, block_->size - offset_)};
}

WriteBehind::WriteBehind(std::function<bool(const uint8_t*, size_t)> write, size_t capacity)
    : write_(std::move(write)), buffers_(kWriteBuffers) {
    for (IoBuffer& b : buffers_) {
        b.allocate(capacity);
        free_.push(&b);
    }
    thread_ = std::thread(&WriteBehind::run, this);
}

WriteBehind::~WriteBehind() {
    finish();
}

uint8_t* WriteBehind::room(size_t size) {
    if (filling_ != nullptr && filling_->capacity - filling_->size < size) {
        queued_.push(filling_);
        filling_ = nullptr;
    }
    if (filling_ == nullptr) {
        filling_ = free_.pop();
        filling_->size = 0;
    }
    return filling_->bytes.get() + filling_->size;
}

bool WriteBehind::finish() {
    if (filling_ != nullptr) {
        queued_.push(filling_);
        filling_ = nullptr;
    }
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
        if (!failed_ && b->size > 0) failed_ = !write_(b->bytes.get(), b->size);
        free_.push(b);
    }
}
