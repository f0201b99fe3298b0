/*
 * Wraps a kernel-streaming wave pin for a user-mode client. Open opens the filter handle for
 * overlapped I/O, creates the pin with a WAVEFORMATEXTENSIBLE PCM format from MakeWaveFormat, and
 * allocates a ring of slots, each with its own buffer, stream header and manual-reset event. The
 * caller fills and submits slots, sets KSSTATE_RUN, then collects each slot with Wait before
 * submitting it again. CancelAll and Close must let pending requests finish before the buffers
 * they point into are freed.
 */
#include "tools/kalix16/wave_stream.h"

#include <cstring>

#include "platform/text/utf.h"
#include "platform/win32/ks_user.h"
#include "platform/win32/last_error.h"
#include "platform/win32/win_device_errors.h"
#include "platform/win32/win_events.h"

namespace kalix::tool {

namespace {

std::string ErrorText(const std::string& what, DWORD error) {
    return what + " (error " + std::to_string(error) + ")";
}

} // namespace

KSDATAFORMAT_WAVEFORMATEXTENSIBLE MakeWaveFormat(const WaveFormatChoice& choice) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    // FormatSize covers the KS header and the extensible wave format together.
    format.DataFormat.FormatSize = sizeof format;
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& wave = format.WaveFormatExt.Format;
    wave.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.nChannels = static_cast<USHORT>(choice.channels);
    wave.nSamplesPerSec = choice.rate;
    wave.wBitsPerSample = static_cast<USHORT>(choice.bits);
    // For example, 2 channels of 24 bits give nBlockAlign 6 and nAvgBytesPerSec 48000 * 6 =
    // 288000.
    wave.nBlockAlign = static_cast<USHORT>(choice.channels * choice.bits / 8);
    wave.nAvgBytesPerSec = choice.rate * wave.nBlockAlign;
    // cbSize counts only the bytes that WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
    wave.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.WaveFormatExt.wValidBitsPerSample = static_cast<USHORT>(choice.bits);
    // Below 8 channels the mask sets one bit per channel from the lowest up: 2 channels give 0x3.
    format.WaveFormatExt.dwChannelMask = choice.channels == 8 ? 0x63F : (1u << choice.channels) - 1;
    format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.SampleSize = wave.nBlockAlign;
    return format;
}

WaveStream::~WaveStream() {
    Close();
}

bool WaveStream::Open(const std::string& path, unsigned pinId, const WaveFormatChoice& format,
                      unsigned requests, unsigned requestBytes, std::string* error) {
    // Reopening first releases any earlier pin, slots and filter handle.
    Close();
    const std::u16string wide = KxUtf8ToUtf16Lossy(path);
    filter_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (filter_ == INVALID_HANDLE_VALUE) {
        *error = ErrorText("cannot open the device", GetLastError());
        return false;
    }
    // Kernel streaming reads the data format that immediately follows the KSPIN_CONNECT, so both
    // are sent as one contiguous block.
    struct {
        KSPIN_CONNECT connect;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    } create{};
    create.connect.PinId = pinId;
    create.format = MakeWaveFormat(format);
    const DWORD created = KsCreatePin(filter_, &create.connect, GENERIC_READ | GENERIC_WRITE, &pin_);
    if (created != ERROR_SUCCESS) {
        // Cleared so that CancelAll and Close never act on a handle that was not created.
        pin_ = nullptr;
        *error = ErrorText("the device refused " + std::to_string(format.channels) + " channels of " +
                               std::to_string(format.bits) + "-bit " + std::to_string(format.rate) + " Hz",
                           created);
        return false;
    }
    slots_.resize(requests);
    for (Slot& slot : slots_) {
        slot.data.assign(requestBytes, 0);
        // Manual-reset and unsignaled; every request of the slot reuses this one event.
        slot.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (slot.overlapped.hEvent == nullptr) {
            *error = ErrorText("cannot create an event", GetLastError());
            return false;
        }
    }
    return true;
}

bool WaveStream::SetState(KSSTATE state, std::string* error) {
    KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    ULONG value = state;
    DWORD returned = 0;
    // A synchronous property set, since no OVERLAPPED is passed.
    if (!DeviceIoControl(pin_, IOCTL_KS_PROPERTY, &request, sizeof request, &value, sizeof value, &returned,
                         nullptr)) {
        *error = ErrorText("the device refused the stream state " + std::to_string(value), GetLastError());
        return false;
    }
    return true;
}

bool WaveStream::Submit(unsigned index, bool write, unsigned bytes, std::string* error) {
    Slot& slot = slots_[index];
    // The header and OVERLAPPED are rebuilt for every request, but the slot's event handle is kept
    // across the reset.
    slot.header = KSSTREAM_HEADER{};
    slot.header.Size = sizeof slot.header;
    slot.header.Data = slot.data.data();
    // A read offers the whole buffer with DataUsed 0; a write offers exactly the bytes given.
    slot.header.FrameExtent = write ? bytes : static_cast<ULONG>(slot.data.size());
    slot.header.DataUsed = write ? bytes : 0;
    const HANDLE event = slot.overlapped.hEvent;
    slot.overlapped = OVERLAPPED{};
    slot.overlapped.hEvent = event;
    if (DeviceIoControl(pin_, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, &slot.header,
                        sizeof slot.header, nullptr, 0, nullptr, &slot.overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
        slot.pending = true;
        return true;
    }
    *error = ErrorText("the device refused a stream request", GetLastError());
    return false;
}

bool WaveStream::Wait(unsigned index, unsigned* bytes, std::string* error) {
    Slot& slot = slots_[index];
    DWORD moved = 0;
    // TRUE blocks until the request ends; pending is cleared even on failure, so CancelAll will
    // not wait for it again.
    const BOOL ok = GetOverlappedResult(pin_, &slot.overlapped, &moved, TRUE);
    slot.pending = false;
    *bytes = moved;
    if (!ok) {
        *error = ErrorText("a stream request failed", GetLastError());
        return false;
    }
    return true;
}

bool WaveStream::Position(unsigned long long* played, std::string* error) {
    KSPROPERTY request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION position{};
    DWORD returned = 0;
    if (!DeviceIoControl(pin_, IOCTL_KS_PROPERTY, &request, sizeof request, &position, sizeof position,
                         &returned, nullptr)) {
        *error = ErrorText("the device does not report its position", GetLastError());
        return false;
    }
    *played = position.PlayOffset;
    return true;
}

void WaveStream::CancelAll() {
    if (pin_ == nullptr) {
        return;
    }
    CancelIo(pin_);
    for (Slot& slot : slots_) {
        if (slot.pending) {
            DWORD moved = 0;
            // Each cancelled request is waited for, so the driver no longer uses the slot's header
            // or buffer.
            GetOverlappedResult(pin_, &slot.overlapped, &moved, TRUE);
            slot.pending = false;
        }
    }
}

void WaveStream::Close() {
    // Pending requests are cancelled and collected before the pin, events and buffers go away.
    CancelAll();
    if (pin_ != nullptr) {
        CloseHandle(pin_);
        pin_ = nullptr;
    }
    for (Slot& slot : slots_) {
        if (slot.overlapped.hEvent != nullptr) {
            CloseHandle(slot.overlapped.hEvent);
        }
    }
    slots_.clear();
    if (filter_ != INVALID_HANDLE_VALUE) {
        CloseHandle(filter_);
        filter_ = INVALID_HANDLE_VALUE;
    }
}

std::string WaveDeviceName(const std::string& argument) {
    std::string number = argument;
    // A prefix test: "QEL_Wave3" and "3" both become "QEL_Wave3", while "QEL_Wave7" or "12" give
    // an empty name.
    if (argument.rfind("QEL_Wave", 0) == 0) {
        number = argument.substr(8);
    }
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '6') {
        return "QEL_Wave" + number;
    }
    return {};
}

} // namespace kalix::tool
