// A wave pin streamed by a user-mode client: the pin created on a filter with a PCM
// format, a ring of stream requests kept pending (overlapped, each with its own header,
// buffer and event), and the pin's state.
#pragma once

#include <string>
#include <vector>

#include "platform/portcls/ks.h"
#include "platform/win32/win_device_io.h"

namespace kalix::tool {

struct WaveFormatChoice {
    unsigned channels = 2;
    unsigned bits = 16;
    unsigned rate = 48000;
};

// The connection format for `choice` (WAVEFORMATEXTENSIBLE, PCM).
KSDATAFORMAT_WAVEFORMATEXTENSIBLE MakeWaveFormat(const WaveFormatChoice& choice);

class WaveStream {
public:
    WaveStream() = default;
    ~WaveStream();
    WaveStream(const WaveStream&) = delete;
    WaveStream& operator=(const WaveStream&) = delete;

    // Opens the filter at `path` and creates pin `pinId` with `format`; `requests`
    // buffers of `requestBytes`. False with *error (the driver's refusal included).
    bool Open(const std::string& path, unsigned pinId, const WaveFormatChoice& format, unsigned requests,
              unsigned requestBytes, std::string* error);
    bool SetState(KSSTATE state, std::string* error);

    unsigned Requests() const { return static_cast<unsigned>(slots_.size()); }
    // The buffer of request slot `index` (write: fill it before Submit).
    std::vector<unsigned char>& Buffer(unsigned index) { return slots_[index].data; }
    // Sends slot `index`: a write of `bytes`, or a read into its whole buffer.
    bool Submit(unsigned index, bool write, unsigned bytes, std::string* error);
    // Waits for slot `index` to end; *bytes receives what it moved. False with *error on failure.
    bool Wait(unsigned index, unsigned* bytes, std::string* error);
    // Whether slot `index` has a request in flight.
    bool Pending(unsigned index) const { return slots_[index].pending; }
    // The bytes the device has played (render) or taken (capture) since the stream ran.
    bool Position(unsigned long long* played, std::string* error);
    // Cancels what is pending and waits for it.
    void CancelAll();
    void Close();

private:
    struct Slot {
        std::vector<unsigned char> data;
        KSSTREAM_HEADER header{};
        OVERLAPPED overlapped{};
        bool pending = false;
    };
    HANDLE filter_ = INVALID_HANDLE_VALUE;
    HANDLE pin_ = nullptr;
    std::vector<Slot> slots_;
};

// A device argument ("QEL_Wave3" or "3") as the filter's name; empty when it names none.
std::string WaveDeviceName(const std::string& argument);

} // namespace kalix::tool
