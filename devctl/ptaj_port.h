// A buffer of line states for the device's serial control lines: frames are built in
// it byte by byte (one byte per line state) and handed to a sink, which in this system
// sends them to the device with SendCodecBytes (see SendToDeviceLink).
//
// One thread at a time; no allocation. A new port has no sink, nothing committed,
// position 0 and a cleared buffer.
#pragma once

#include "platform/win32/win_types.h"

#include <cstdint>

namespace kalix {

inline constexpr uint32_t kLineStateBufferSize = 1024;

// Receives `count` bytes of finished frames; returns success.
using LineStateSink = BOOL (*)(void* context, const uint8_t* bytes, uint32_t count);

// Sink that runs SendCodecBytes on the DeviceLink in `context` (FALSE for a null
// context).
BOOL SendToDeviceLink(void* context, const uint8_t* bytes, uint32_t count);

class PTAJPort {
public:
    PTAJPort() = default;
    PTAJPort(const PTAJPort&) = delete;
    PTAJPort& operator=(const PTAJPort&) = delete;
    virtual ~PTAJPort() = default;

    // FALSE when the committed bytes fill the buffer; otherwise the frame starts
    // after them.
    BOOL BeginFrame();
    // FALSE when the buffer is full or no frame was begun since the last EndFrame.
    BOOL PutByte(uint8_t b);
    // Commits the frame; no byte can be put until the next BeginFrame.
    void EndFrame();
    // Hands the committed bytes to the sink and empties the port, returning the sink's
    // result. Without a sink or context the bytes are discarded and the result is
    // FALSE.
    BOOL Flush();
    // Null for both detaches the port.
    void SetSink(LineStateSink sink, void* context);

    uint32_t Committed() const { return committed_; }
    uint32_t Position() const { return position_; }
    const uint8_t* Buffer() const { return buffer_; }

private:
    uint32_t committed_ = 0;
    uint8_t buffer_[kLineStateBufferSize] = {};
    void* sinkContext_ = nullptr;
    LineStateSink sink_ = nullptr;
    uint32_t position_ = 0;
};

} // namespace kalix
