#include "mpeg2requant/requantizer.h"

#include <cstdint>

#include "host_loop.h"
#include "requant_engine.h"

namespace mpeg2requant {

Requantizer::Requantizer(const Settings& settings) : m_engine(std::make_unique<RequantEngine>()) {
    reset(settings);
}

Requantizer::~Requantizer() = default;

void Requantizer::reset(const Settings& settings) {
    startStream(*m_engine, settings);
    m_aheadCount = 0;
}

void Requantizer::release() {
    m_engine->releaseBuffers();
}

void Requantizer::setRatio(uint32_t ratioPercent) {
    m_engine->setRatio(ratioPercent);
}

void Requantizer::announce(const uint8_t* data, size_t size) {
    if (m_aheadCount == kAhead || data == nullptr || size == 0 || size > UINT32_MAX) return;
    m_aheadData[m_aheadCount] = data;
    m_aheadSize[m_aheadCount++] = uint32_t(size);
}

Result Requantizer::feed(const uint8_t* data, size_t size, OutputBuffers& buffers) {
    const int ahead = m_aheadCount;
    m_aheadCount = 0;
    if (size > UINT32_MAX || (data == nullptr && size > 0)) return Result::badSample;
    return feedSample(*m_engine, data, uint32_t(size), m_aheadData, m_aheadSize, ahead, buffers);
}

Result Requantizer::finish(OutputBuffers& buffers) {
    m_aheadCount = 0;
    return finishStream(*m_engine, buffers);
}

Stats Requantizer::stats() const {
    return statsOf(*m_engine);
}

double Requantizer::targetBytes(uint64_t inputBytes) const {
    return m_engine->scaleMode == ScaleMode::size ? m_engine->policies.size.control.targetBytes(inputBytes) : 0.0;
}

}  // namespace mpeg2requant
