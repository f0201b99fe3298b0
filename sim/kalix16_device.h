// The simulated Kalix16 as a USB device model (platform/usb/usb_device_model.h):
// descriptors from tables, one state, a handler per request kind and STALL for
// anything it does not know.
//
// Requests it answers (device recipient unless noted; anything else stalls):
//  - standard: GET_DESCRIPTOR (device, configuration), GET/SET_CONFIGURATION,
//    GET/SET_INTERFACE, CLEAR_FEATURE(ENDPOINT_HALT) on its endpoints, GET_STATUS;
//  - vendor 0x49: IN reads the mode register (1 byte); OUT with wValue 0xFF00 | v
//    writes v;
//  - vendor 0x41 OUT, wIndex 0x0101, wValue 0x0348 + x (x = 0..7): mode selector x;
//  - vendor 0x56 IN: the 8 version bytes;
//  - vendor 0x55, wIndex = block 0..95, 64 bytes: IN reads, OUT writes the flash;
//  - class SET_CUR (0x01, endpoint 0x05 or 0x86, wValue 0x0100, 3 bytes) and GET_CUR
//    (0x81, interface or endpoint, wValue 0x0100, 3 bytes) of the sampling frequency,
//    little-endian; a rate other than 44100, 48000, 88200, 96000 stalls.
//
// Streaming (only while configured with the endpoint's alternate selected, else STALL):
//  - 0x05 OUT: whole 964-byte packets, each decoded into 20 frames for the converters,
//    its MIDI OUT bytes (filler dropped) for MidiOut, and its two codec line states,
//    applied between frames 8 and 9 and between 18 and 19. A length that is not a
//    multiple of 964 stalls and plays nothing;
//  - 0x86 IN: as many whole 1024-byte packets as fit, 16 frames each from the
//    converters;
//  - 0x82 bulk IN: up to 5 bytes per transfer, queued MIDI IN bytes first, 0xFD for
//    the rest.
// Pace: 20 frames per OUT packet and 16 per IN packet at the current rate; the MIDI
// endpoint one transfer per millisecond.
//
// Threads: the bus calls the model one call at a time; tests and tools use Lock(),
// MidiIn and MidiOut from any thread. The device lock is never held while calling
// out.
#pragma once

#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "platform/usb/usb_device_model.h"
#include "sim/codec_decoder.h"
#include "sim/converters.h"
#include "sim/device_registers.h"

namespace kalix::sim {

class Kalix16Device {
public:
    static constexpr size_t kMidiInTransferBytes = 5;

    Kalix16Device();
    Kalix16Device(const Kalix16Device&) = delete;
    Kalix16Device& operator=(const Kalix16Device&) = delete;

    // The model's table; pass `this` as its context.
    static const KxUsbDeviceModelOps& Ops();

    // The registers and converters under the device lock, for as long as the Access
    // lives; no other member of the device may be called meanwhile (same lock).
    struct Access {
        std::unique_lock<std::mutex> lock;
        DeviceRegisters& registers;
        Converters& converters;
        const CodecDecoder& codec;
    };
    Access Lock();

    // Power lost and back (unplugged and plugged in again): every register to its power-on
    // state but the flash and the firmware version, unconfigured, MIDI queues empty. What
    // the converters are wired to (inputs, capture) is outside the device and stays.
    void PowerCycle();
    // Unplugged for good until plugged back: lets go of the memory only playing needs
    // (the converters' loopback history), which comes back on the next frame played.
    void ReleasePlayingState();
    // MIDI IN bytes the device will deliver on 0x82, in order.
    void InjectMidiIn(std::span<const uint8_t> bytes);
    // MIDI OUT bytes received so far, taken out.
    std::vector<uint8_t> TakeMidiOut();

    // Configuration state as the host left it (0 = unconfigured), and the selected
    // alternate of an interface.
    uint8_t Configuration();
    uint8_t Alternate(unsigned interfaceNumber);

    // Model entry points (the bus calls them through Ops()).
    USBD_STATUS Control(const KxUsbSetupPacket& setup, std::span<uint8_t> data, ULONG& actual);
    USBD_STATUS Transfer(uint8_t endpoint, std::span<uint8_t> buffer, ULONG& actual);
    KxUsbTransferPace Pace(uint8_t endpoint, ULONG length);

private:
    USBD_STATUS Standard(const KxUsbSetupPacket& setup, std::span<uint8_t> data, ULONG& actual);
    USBD_STATUS Vendor(const KxUsbSetupPacket& setup, std::span<uint8_t> data, ULONG& actual);
    USBD_STATUS Class(const KxUsbSetupPacket& setup, std::span<uint8_t> data, ULONG& actual);
    bool EndpointActive(uint8_t endpoint) const;
    USBD_STATUS PlayOut(std::span<const uint8_t> buffer);
    ULONG RecordIn(std::span<uint8_t> buffer);
    ULONG DeliverMidiIn(std::span<uint8_t> buffer);

    std::mutex mutex_;
    DeviceRegisters registers_;
    Converters converters_{registers_};
    CodecDecoder codec_;
    uint8_t configuration_ = 0;
    uint8_t alternates_[3] = {0, 0, 0};
    std::deque<uint8_t> midiIn_;
    std::vector<uint8_t> midiOut_;
};

} // namespace kalix::sim
