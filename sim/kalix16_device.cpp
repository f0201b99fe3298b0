/*
 * Implements the simulated Kalix16 as a USB device model. The bus enters through the Ops table
 * into Control, Transfer and Pace, and each of these takes the device mutex for the whole call.
 * Control validates the setup packet and dispatches on request type to the standard, vendor or
 * class handler, which either changes the registers, configuration and alternates or stalls.
 * Transfer only serves endpoints opened by the current configuration and alternates. It moves
 * audio between USB packets and the converters, feeds codec bytes to the decoder and passes MIDI
 * bytes through two queues that tests fill and drain.
 */
#include "sim/kalix16_device.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "sim/kalix16_descriptors.h"
#include "sim/packet_codec.h"

namespace kalix::sim {
namespace {

constexpr uint8_t kRequestModeRegister = 0x49;
constexpr uint8_t kRequestModeSelect = 0x41;
constexpr uint8_t kRequestVersion = 0x56;
constexpr uint8_t kRequestFirmwareBlock = 0x55;
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint16_t kModeSelectBase = 0x0348;
constexpr uint16_t kModeSelectIndex = 0x0101;
constexpr uint16_t kSamplingFrequencyControl = 0x0100;
constexpr ULONG kMidiTransfersPerSecond = 1000;

// Bits 5 and 6 of bmRequestType give the request type (standard, class or vendor); the low five
// bits give the recipient.
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kRecipientMask = 0x1F;

USBD_STATUS Stall() {
    return USBD_STATUS_STALL_PID;
}

// Copies a reply of `bytes`, cut to what the host asked for.
USBD_STATUS Reply(std::span<const uint8_t> bytes, std::span<uint8_t> data, ULONG& actual) {
    // The reply is cut to the host's buffer, which Control has already trimmed to wLength. For
    // example, a 75-byte configuration descriptor asked for with wLength 9 returns only its first
    // 9 bytes.
    const size_t n = std::min(bytes.size(), data.size());
    std::memcpy(data.data(), bytes.data(), n);
    actual = static_cast<ULONG>(n);
    return USBD_STATUS_SUCCESS;
}

bool IsIn(const KxUsbSetupPacket& setup) {
    return (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0;
}
uint8_t Recipient(const KxUsbSetupPacket& setup) {
    return setup.bmRequestType & kRecipientMask;
}

const Kalix16Alternate* FindAlternate(unsigned interfaceNumber, unsigned alternate) {
    for (const auto& entry : kKalix16Alternates) {
        if (entry.interfaceNumber == interfaceNumber && entry.alternateSetting == alternate) {
            return &entry;
        }
    }
    return nullptr;
}

// The host may still write a queued OUT buffer (it silences what waits to be played, as
// it would under DMA), so the device takes its bytes with single-byte atomic loads.
uint8_t ReadQueuedByte(const uint8_t& byte) {
    // atomic_ref needs a non-const referent, hence the const_cast; the byte is only ever loaded
    // through it.
    return std::atomic_ref(const_cast<uint8_t&>(byte)).load(std::memory_order_relaxed);
}

void ReadQueuedPacket(std::span<const uint8_t, kOutPacketBytes> packet,
                      std::array<uint8_t, kOutPacketBytes>& received) {
    for (size_t i = 0; i < kOutPacketBytes; ++i) {
        // The whole packet is copied byte by byte, so that decoding works on a stable copy even if
        // the host rewrites the buffer meanwhile.
        received[i] = ReadQueuedByte(packet[i]);
    }
}

bool IsDeviceEndpoint(uint16_t address) {
    return std::any_of(kKalix16Alternates.begin(), kKalix16Alternates.end(), [&](const Kalix16Alternate& a) {
        // Entries with endpoint 0 mean "no endpoint" and are skipped, so wIndex 0 never counts as
        // a device endpoint.
        return a.endpointAddress != 0 && a.endpointAddress == address;
    });
}

} // namespace

Kalix16Device::Kalix16Device() = default;

void Kalix16Device::PowerCycle() {
    std::lock_guard lock(mutex_);
    registers_.PowerCycle();
    // The codec decoder, configuration, alternates and both MIDI queues return to their defaults.
    // The converters are left as they are.
    codec_ = CodecDecoder{};
    configuration_ = 0;
    std::fill(std::begin(alternates_), std::end(alternates_), 0);
    midiIn_.clear();
    midiOut_.clear();
}

void Kalix16Device::ReleasePlayingState() {
    std::lock_guard lock(mutex_);
    converters_.ReleaseHistory();
}

const KxUsbDeviceModelOps& Kalix16Device::Ops() {
    static const KxUsbDeviceModelOps ops = {
        [](PVOID model, const KxUsbSetupPacket* setup, PUCHAR data, PULONG actual) {
            // A null data pointer becomes an empty span. Control then stalls any request with a
            // nonzero wLength.
            return static_cast<Kalix16Device*>(model)->Control(*setup, {data, data ? setup->wLength : 0u},
                                                               *actual);
        },
        [](PVOID model, UCHAR endpoint, PUCHAR buffer, ULONG length, PULONG actual) {
            return static_cast<Kalix16Device*>(model)->Transfer(endpoint, {buffer, buffer ? length : 0u},
                                                                *actual);
        },
        [](PVOID model, UCHAR endpoint, ULONG length) {
            return static_cast<Kalix16Device*>(model)->Pace(endpoint, length);
        },
    };
    return ops;
}

Kalix16Device::Access Kalix16Device::Lock() {
    // The unique_lock moves into the returned Access, so the device stays locked until that Access
    // is destroyed.
    return Access{std::unique_lock(mutex_), registers_, converters_, codec_};
}

void Kalix16Device::InjectMidiIn(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    midiIn_.insert(midiIn_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Kalix16Device::TakeMidiOut() {
    std::lock_guard lock(mutex_);
    // Leaves midiOut_ empty, so each byte is returned by exactly one call.
    return std::exchange(midiOut_, {});
}

uint8_t Kalix16Device::Configuration() {
    std::lock_guard lock(mutex_);
    return configuration_;
}

uint8_t Kalix16Device::Alternate(unsigned interfaceNumber) {
    std::lock_guard lock(mutex_);
    // An interface number of 3 or more reads as alternate 0.
    return interfaceNumber < kInterfaceCount ? alternates_[interfaceNumber] : 0;
}

USBD_STATUS Kalix16Device::Control(const KxUsbSetupPacket& setup, std::span<uint8_t> data, ULONG& actual) {
    actual = 0;
    // A host buffer shorter than wLength stalls before the lock is taken. Longer buffers are
    // trimmed so that no handler writes past wLength.
    if (data.size() < setup.wLength) {
        return Stall();
    }
    data = data.first(setup.wLength);
    std::lock_guard lock(mutex_);
    switch (setup.bmRequestType & kTypeMask) {
    case BMREQUEST_STANDARD:
        return Standard(setup, data, actual);
    case BMREQUEST_VENDOR:
        return Vendor(setup, data, actual);
    case BMREQUEST_CLASS:
        return Class(setup, data, actual);
    default:
        return Stall();
    }
}

USBD_STATUS Kalix16Device::Standard(const KxUsbSetupPacket& setup, std::span<uint8_t> data, ULONG& actual) {
    const uint8_t recipient = Recipient(setup);
    switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        // Only descriptor index 0 exists, so any nonzero low byte of wValue stalls. The high byte
        // selects the type: 0x0200 asks for the configuration descriptor.
        if (!IsIn(setup) || recipient != BMREQUEST_TO_DEVICE || (setup.wValue & 0xFF) != 0) {
            return Stall();
        }
        switch (setup.wValue >> 8) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            return Reply(Kalix16DeviceDescriptor(), data, actual);
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            return Reply(Kalix16ConfigurationDescriptor(), data, actual);
        default:
            return Stall();
        }
    }
    case USB_REQUEST_SET_CONFIGURATION:
        // Only 0 (unconfigured) and 1 are accepted. Either value resets every interface to
        // alternate 0.
        if (IsIn(setup) || recipient != BMREQUEST_TO_DEVICE ||
            (setup.wValue != 0 && setup.wValue != kConfigurationValue)) {
            return Stall();
        }
        configuration_ = static_cast<uint8_t>(setup.wValue);
        std::fill(std::begin(alternates_), std::end(alternates_), 0);
        return USBD_STATUS_SUCCESS;
    case USB_REQUEST_GET_CONFIGURATION: {
        if (!IsIn(setup) || recipient != BMREQUEST_TO_DEVICE) {
            return Stall();
        }
        const uint8_t value[1] = {configuration_};
        return Reply(value, data, actual);
    }
    case USB_REQUEST_SET_INTERFACE:
        // FindAlternate accepts only pairs listed in kKalix16Alternates, so it also bounds wIndex
        // below 3 before alternates_ is indexed. Interface 2 with alternate 1, for example,
        // stalls.
        if (IsIn(setup) || recipient != BMREQUEST_TO_INTERFACE || configuration_ == 0 ||
            FindAlternate(setup.wIndex, setup.wValue) == nullptr) {
            return Stall();
        }
        alternates_[setup.wIndex] = static_cast<uint8_t>(setup.wValue);
        return USBD_STATUS_SUCCESS;
    case USB_REQUEST_GET_INTERFACE: {
        if (!IsIn(setup) || recipient != BMREQUEST_TO_INTERFACE || configuration_ == 0 ||
            setup.wIndex >= kInterfaceCount) {
            return Stall();
        }
        const uint8_t value[1] = {alternates_[setup.wIndex]};
        return Reply(value, data, actual);
    }
    case USB_REQUEST_CLEAR_FEATURE:
        // No halt state is kept, so clearing the stall on a device endpoint succeeds without
        // changing anything.
        if (recipient != BMREQUEST_TO_ENDPOINT || setup.wValue != USB_FEATURE_ENDPOINT_STALL ||
            !IsDeviceEndpoint(setup.wIndex)) {
            return Stall();
        }
        return USBD_STATUS_SUCCESS;
    case USB_REQUEST_GET_STATUS: {
        // Any recipient gets two zero status bytes.
        if (!IsIn(setup)) {
            return Stall();
        }
        const uint8_t status[2] = {0, 0};
        return Reply(status, data, actual);
    }
    default:
        return Stall();
    }
}

USBD_STATUS Kalix16Device::Vendor(const KxUsbSetupPacket& setup, std::span<uint8_t> data, ULONG& actual) {
    if (Recipient(setup) != BMREQUEST_TO_DEVICE) {
        return Stall();
    }
    switch (setup.bRequest) {
    case kRequestModeRegister:
        if (IsIn(setup)) {
            // The read needs room for its single byte, so wLength 0 stalls.
            if (setup.wValue != 0 || setup.wIndex != 0 || setup.wLength < 1) {
                return Stall();
            }
            const uint8_t value[1] = {registers_.ModeRegister()};
            return Reply(value, data, actual);
        }
        // The high byte must be 0xFF and the low byte is the value: wValue 0xFF3C stores 0x3C.
        if ((setup.wValue & 0xFF00) != 0xFF00 || setup.wIndex != 0 || setup.wLength != 0) {
            return Stall();
        }
        registers_.SetModeRegister(static_cast<uint8_t>(setup.wValue & 0xFF));
        return USBD_STATUS_SUCCESS;
    case kRequestModeSelect:
        if (IsIn(setup) || setup.wIndex != kModeSelectIndex || setup.wLength != 0 ||
            setup.wValue < kModeSelectBase || !registers_.SetModeSelector(setup.wValue - kModeSelectBase)) {
            return Stall();
        }
        return USBD_STATUS_SUCCESS;
    case kRequestVersion:
        if (!IsIn(setup) || setup.wValue != 0 || setup.wIndex != 0) {
            return Stall();
        }
        // The version is sent for any wLength, cut to it by Reply.
        return Reply(registers_.VersionBytes(), data, actual);
    case kRequestFirmwareBlock: {
        // Requiring wLength 64 is what makes data exactly 64 bytes. That makes data.first<64>()
        // below valid for OUT.
        if (setup.wValue != 0 || setup.wLength != DeviceRegisters::kFlashBlockBytes) {
            return Stall();
        }
        if (IsIn(setup)) {
            DeviceRegisters::FlashBlock block;
            // ReadFlashBlock refuses block numbers of 96 or more, which turns them into a stall.
            if (!registers_.ReadFlashBlock(setup.wIndex, block)) {
                return Stall();
            }
            return Reply(block, data, actual);
        }
        if (!registers_.WriteFlashBlock(setup.wIndex, data.first<DeviceRegisters::kFlashBlockBytes>())) {
            return Stall();
        }
        actual = DeviceRegisters::kFlashBlockBytes;
        return USBD_STATUS_SUCCESS;
    }
    default:
        return Stall();
    }
}

USBD_STATUS Kalix16Device::Class(const KxUsbSetupPacket& setup, std::span<uint8_t> data, ULONG& actual) {
    // Both directions need wValue 0x0100 and exactly 3 bytes, so data[0..2] below always exist.
    if (setup.wValue != kSamplingFrequencyControl || setup.wLength != 3) {
        return Stall();
    }
    const uint8_t recipient = Recipient(setup);
    if (setup.bRequest == kSetCur && !IsIn(setup) && recipient == BMREQUEST_TO_ENDPOINT &&
        (setup.wIndex == kAudioOutEndpoint || setup.wIndex == kAudioInEndpoint)) {
        // The rate is three little-endian bytes: 0x44 0xAC 0x00 gives 0xAC44, which is 44100.
        const uint32_t rate = data[0] | (data[1] << 8) | (data[2] << 16);
        if (!registers_.SetSamplingFrequency(rate)) {
            return Stall();
        }
        actual = 3;
        return USBD_STATUS_SUCCESS;
    }
    const bool interfaceZero = recipient == BMREQUEST_TO_INTERFACE && setup.wIndex == 0;
    const bool rateEndpoint = recipient == BMREQUEST_TO_ENDPOINT &&
                              (setup.wIndex == kAudioOutEndpoint || setup.wIndex == kAudioInEndpoint);
    // GET_CUR is answered for interface 0 or either audio endpoint. Other recipients, and a
    // SET_CUR sent anywhere but an audio endpoint, stall.
    if (setup.bRequest == kGetCur && IsIn(setup) && (interfaceZero || rateEndpoint)) {
        const uint32_t rate = registers_.SamplingFrequency();
        const uint8_t bytes[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                                  static_cast<uint8_t>(rate >> 16)};
        return Reply(bytes, data, actual);
    }
    return Stall();
}

bool Kalix16Device::EndpointActive(uint8_t endpoint) const {
    // When unconfigured, no endpoint is active, whatever alternates_ holds.
    if (configuration_ == 0) {
        return false;
    }
    for (unsigned i = 0; i < kInterfaceCount; ++i) {
        // Interface 2's default alternate 0 lists the MIDI endpoint, so MIDI IN is active as soon
        // as the device is configured. Audio needs alternate 1 on interface 0 or 1.
        const Kalix16Alternate* alternate = FindAlternate(i, alternates_[i]);
        if (alternate != nullptr && alternate->endpointAddress == endpoint) {
            return true;
        }
    }
    return false;
}

USBD_STATUS Kalix16Device::Transfer(uint8_t endpoint, std::span<uint8_t> buffer, ULONG& actual) {
    actual = 0;
    std::lock_guard lock(mutex_);
    if (!EndpointActive(endpoint)) {
        return Stall();
    }
    switch (endpoint) {
    case kAudioOutEndpoint: {
        USBD_STATUS status = PlayOut(buffer);
        if (USBD_SUCCESS(status)) {
            // On success an OUT transfer reports the whole buffer consumed.
            actual = static_cast<ULONG>(buffer.size());
        }
        return status;
    }
    case kAudioInEndpoint:
        actual = RecordIn(buffer);
        return USBD_STATUS_SUCCESS;
    case kMidiInEndpoint:
        actual = DeliverMidiIn(buffer);
        return USBD_STATUS_SUCCESS;
    default:
        return Stall();
    }
}

USBD_STATUS Kalix16Device::PlayOut(std::span<const uint8_t> buffer) {
    // A buffer that is not a whole number of packets stalls before any frame is played or any MIDI
    // or codec byte is taken.
    if (buffer.size() % kOutPacketBytes != 0) {
        return Stall();
    }
    // Frames before each codec slot: the slots sit after frame 8 and after frame 18.
    constexpr size_t kFramesBeforeSlot[2] = {9, 19};
    // Samples nothing takes are not decoded; the control slots always are.
    if (!converters_.OutputsObserved()) {
        // Fast path: only the MIDI and codec slot bytes are read, and the converters skip the
        // packet's frames. Codec bytes are still fed in slot order, but no longer between frames.
        for (size_t offset = 0; offset < buffer.size(); offset += kOutPacketBytes) {
            for (size_t slot = 0; slot < 2; ++slot) {
                const uint8_t midi = ReadQueuedByte(buffer[offset + kMidiSlotOffsets[slot]]);
                const uint8_t codec = ReadQueuedByte(buffer[offset + kCodecSlotOffsets[slot]]);
                codec_.Feed(std::span(&codec, 1), registers_);
                // Filler bytes mark an empty MIDI slot and are dropped.
                if (midi != kMidiFiller) {
                    midiOut_.push_back(midi);
                }
            }
            converters_.SkipOutputFrames(kOutFramesPerPacket);
        }
        return USBD_STATUS_SUCCESS;
    }
    std::array<uint8_t, kOutPacketBytes> received;
    for (size_t offset = 0; offset < buffer.size(); offset += kOutPacketBytes) {
        ReadQueuedPacket(buffer.subspan(offset).first<kOutPacketBytes>(), received);
        const DecodedOutPacket packet = DecodeOutPacket(received);
        size_t frame = 0;
        for (size_t slot = 0; slot < 2; ++slot) {
            // Slot 0's codec byte is applied after frames 0 to 8 and slot 1's after frames 9 to
            // 18. The remaining frames follow, up to kOutFramesPerPacket.
            for (; frame < kFramesBeforeSlot[slot]; ++frame) {
                converters_.PlayOutputFrame(packet.frames[frame]);
            }
            codec_.Feed(std::span(&packet.codecBytes[slot], 1), registers_);
        }
        for (; frame < kOutFramesPerPacket; ++frame) {
            converters_.PlayOutputFrame(packet.frames[frame]);
        }
        // Only the first midiCount bytes are real MIDI data.
        midiOut_.insert(midiOut_.end(), packet.midiBytes.begin(),
                        packet.midiBytes.begin() + packet.midiCount);
    }
    return USBD_STATUS_SUCCESS;
}

ULONG Kalix16Device::RecordIn(std::span<uint8_t> buffer) {
    // A partial packet at the end is neither written nor counted: a 2500-byte buffer gets 2
    // packets, 2048 bytes.
    const size_t packets = buffer.size() / kInPacketBytes;
    if (converters_.InputsSilent()) {
        std::memset(buffer.data(), 0, packets * kInPacketBytes); // what silence encodes to
        return static_cast<ULONG>(packets * kInPacketBytes);
    }
    std::array<InFrame, kInFramesPerPacket> frames;
    for (size_t p = 0; p < packets; ++p) {
        for (auto& frame : frames) {
            converters_.RecordInputFrame(frame);
        }
        EncodeInPacket(frames, buffer.subspan(p * kInPacketBytes).first<kInPacketBytes>());
    }
    return static_cast<ULONG>(packets * kInPacketBytes);
}

ULONG Kalix16Device::DeliverMidiIn(std::span<uint8_t> buffer) {
    // At most 5 bytes go out per transfer, and every byte is filled. With 2 bytes queued and a
    // 5-byte buffer, the host gets those 2 bytes, then 3 fillers, and 5 is returned.
    const size_t n = std::min(buffer.size(), kMidiInTransferBytes);
    for (size_t i = 0; i < n; ++i) {
        if (midiIn_.empty()) {
            buffer[i] = kMidiFiller;
        } else {
            buffer[i] = midiIn_.front();
            midiIn_.pop_front();
        }
    }
    return static_cast<ULONG>(n);
}

KxUsbTransferPace Kalix16Device::Pace(uint8_t endpoint, ULONG length) {
    std::lock_guard lock(mutex_);
    const ULONG rate = registers_.SamplingFrequency();
    switch (endpoint) {
    case kAudioOutEndpoint:
        // Partial packets count for nothing: 1928 bytes are 2 packets, so 2 × kOutFramesPerPacket
        // frames at the current rate.
        return {static_cast<ULONG>(length / kOutPacketBytes * kOutFramesPerPacket), rate};
    case kAudioInEndpoint:
        return {static_cast<ULONG>(length / kInPacketBytes * kInFramesPerPacket), rate};
    case kMidiInEndpoint:
        // MIDI is paced at one transfer per 1/1000 s, whatever its length.
        return {1, kMidiTransfersPerSecond};
    default:
        // An unknown endpoint gets zero frames at rate zero.
        return {0, 0};
    }
}

} // namespace kalix::sim
