/*
 * Keeps committed frames apart from the frame being built. BeginFrame moves the write position to
 * the end of the committed bytes, and PutByte appends there. EndFrame commits the new bytes and
 * parks the position at the buffer size, so that PutByte is refused until the next BeginFrame.
 * Flush hands only committed bytes to the sink and clears everything.
 */
#include "devctl/ptaj_port.h"

#include "devctl/device_link.h"

#include <cstring>

namespace kalix {

BOOL SendToDeviceLink(void* context, const uint8_t* bytes, uint32_t count) {
    if (context == nullptr) {
        return FALSE;
    }
    return static_cast<DeviceLink*>(context)->SendCodecBytes(bytes, count);
}

BOOL PTAJPort::BeginFrame() {
    if (committed_ >= kLineStateBufferSize) {
        return FALSE;
    }
    position_ = committed_;
    return TRUE;
}

BOOL PTAJPort::PutByte(uint8_t b) {
    if (position_ >= kLineStateBufferSize) {
        return FALSE;
    }
    buffer_[position_++] = b;
    return TRUE;
}

void PTAJPort::EndFrame() {
    committed_ = position_;
    position_ = kLineStateBufferSize;
}

BOOL PTAJPort::Flush() {
    BOOL result = FALSE;
    if (sink_ != nullptr && sinkContext_ != nullptr) {
        // A frame begun but not ended is dropped, because only committed_ bytes are passed.
        result = sink_(sinkContext_, buffer_, committed_);
    }
    committed_ = 0;
    position_ = 0;
    std::memset(buffer_, 0, sizeof buffer_);
    return result;
}

void PTAJPort::SetSink(LineStateSink sink, void* context) {
    sink_ = sink;
    sinkContext_ = context;
}

} // namespace kalix
