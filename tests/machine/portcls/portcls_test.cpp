// Port Class under a test adapter: pin creation with a format, pin states in order,
// positions, framing, the default intersection, service groups, power notifications and
// the subdevice's end with pins still open.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/machine.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/pnp_manager.h"
#include "tests/machine/portcls/test_adapter.h"
#include "tests/machine/support/machine_test_setup.h"
#include "tests/support/ks_client.h"

namespace kalix::portcls_test {
namespace {

using ks_client::KsFile;

// This class GUID is given to the test adapter's entry in config.drivers.
const GUID kClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Each test boots a stepped machine whose only driver is the test adapter. It then adds the
// adapter's root device, expects exactly one audio interface from it, and opens that interface as
// filter_.
class PortClassTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The adapter's record is one global, so it is reset first. Otherwise counts and pointers
        // left by the previous test would leak into this one.
        Record() = AdapterRecord{};
        folder_ = machine_test::MakeStateFolder("portcls");
        host::MachineConfig config = machine_test::SteppedMachineConfig(folder_, 0);
        config.drivers = {host::MachineDriver{&kTestAdapterModule, {kTestAdapterHardwareId}, kClass}};
        std::string error;
        machine_ = host::Machine::Boot(config, error);
        ASSERT_NE(machine_, nullptr) << error;
        // Adding the root device makes Plug and Play load the adapter through its hardware id. The
        // adapter's Start then registers the subdevice whose interface is enumerated next.
        ASSERT_EQ(KxPnpAddRootDevice(kTestAdapterHardwareId, "0000", &pdo_), STATUS_SUCCESS);
        const auto links = KxEnumerateDeviceInterfaces(KSCATEGORY_AUDIO);
        ASSERT_EQ(links.size(), 1u);
        link_ = links[0];
        ASSERT_EQ(filter_.Open(link_), STATUS_SUCCESS);
    }
    // The filter is closed before Shutdown so its references are released first. Shutdown returns
    // the number of pool blocks still allocated, which must be zero.
    void TearDown() override {
        filter_.Close();
        if (machine_) {
            EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
        }
        machine_test::RemoveStateFolder(folder_);
    }

    // This is 48 kHz stereo 16-bit PCM. The block align is 4 (2 channels × 2 bytes), and the
    // average rate is 48000 × 4 = 192000 bytes per second.
    static KSDATAFORMAT_WAVEFORMATEX Format() {
        KSDATAFORMAT_WAVEFORMATEX format{};
        format.DataFormat.FormatSize = sizeof format;
        format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        return format;
    }
    // Pin 0 is the adapter's PCM render pin: data flows in and it is a sink.
    NTSTATUS OpenPin(KsFile& pin) {
        KSDATAFORMAT_WAVEFORMATEX format = Format();
        return pin.Open(link_, ks_client::PinConnect(0, &format.DataFormat));
    }
    static NTSTATUS SetState(KsFile& pin, KSSTATE state) {
        KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        ULONG value = state;
        return pin.Property(&request, sizeof request, &value, sizeof value);
    }
    static KSSTATE State(KsFile& pin) {
        KSPROPERTY request = ks_client::Get(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE);
        // The value is seeded with 99, outside the KSSTATE range, so a reply that wrote nothing
        // shows up as a wrong state.
        ULONG value = 99;
        EXPECT_EQ(pin.Property(&request, sizeof request, &value, sizeof value), STATUS_SUCCESS);
        return static_cast<KSSTATE>(value);
    }

    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::u16string link_;
    KsFile filter_;
};

TEST_F(PortClassTest, APinReachesNewStreamWithItsFormat) {
    KsFile pin;
    ASSERT_EQ(OpenPin(pin), STATUS_SUCCESS);
    const KSDATAFORMAT_WAVEFORMATEX format = Format();
    // NewStream copies exactly FormatSize bytes, so the recorded size must equal the whole
    // structure.
    ASSERT_EQ(Record().newStreamFormat.size(), sizeof format);
    EXPECT_EQ(std::memcmp(Record().newStreamFormat.data(), &format, sizeof format), 0);
    EXPECT_EQ(Record().newStreamPin, 0u);
    EXPECT_FALSE(Record().newStreamCapture);
    EXPECT_EQ(Record().streamsAlive, 1u);

    KsFile second;
    // The adapter's pin 0 allows one instance, so a second open fails while the first pin lives.
    EXPECT_EQ(OpenPin(second), STATUS_INSUFFICIENT_RESOURCES) << "one instance per pin";
    KSP_PIN instances = ks_client::GetPin(KSPROPERTY_PIN_CINSTANCES, 0);
    KSPIN_CINSTANCES counts{};
    ASSERT_EQ(filter_.Property(&instances, sizeof instances, &counts, sizeof counts), STATUS_SUCCESS);
    EXPECT_EQ(counts.CurrentCount, 1u);

    KSPROPERTY get = ks_client::Get(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT);
    KSDATAFORMAT_WAVEFORMATEX current{};
    ASSERT_EQ(pin.Property(&get, sizeof get, &current, sizeof current), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&current, &format, sizeof format), 0);

    pin.Close();
    EXPECT_EQ(Record().streamsAlive, 0u) << "the stream goes with its pin";
    ASSERT_EQ(filter_.Property(&instances, sizeof instances, &counts, sizeof counts), STATUS_SUCCESS);
    EXPECT_EQ(counts.CurrentCount, 0u);
    // Once the first pin is closed, its instance slot is free again.
    EXPECT_EQ(OpenPin(second), STATUS_SUCCESS);
}

TEST_F(PortClassTest, StatesStepInOrderBothWays) {
    KsFile pin;
    ASSERT_EQ(OpenPin(pin), STATUS_SUCCESS);
    EXPECT_EQ(State(pin), KSSTATE_STOP);
    // A single jump from STOP to RUN reaches the miniport as three steps, each recorded in order.
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Record().states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    EXPECT_EQ(State(pin), KSSTATE_RUN);

    KSPROPERTY position = ks_client::Get(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION);
    KSAUDIO_POSITION where{};
    ASSERT_EQ(pin.Property(&position, sizeof position, &where, sizeof where), STATUS_SUCCESS);
    // The adapter reports kRunningPosition only while its stream is in RUN.
    EXPECT_EQ(where.PlayOffset, kRunningPosition);
    KSPROPERTY framing = ks_client::Get(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING);
    KSALLOCATOR_FRAMING frames{};
    ASSERT_EQ(pin.Property(&framing, sizeof framing, &frames, sizeof frames), STATUS_SUCCESS);
    EXPECT_EQ(frames.FrameSize, kFrameSize);
    EXPECT_EQ(frames.OptionsFlags, 0x80000002u);

    Record().states.clear();
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Record().states, (std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
    // A state value past KSSTATE_RUN is refused before it reaches the miniport.
    EXPECT_EQ(SetState(pin, static_cast<KSSTATE>(7)), STATUS_INVALID_PARAMETER);
}

TEST_F(PortClassTest, ARefusedStepLeavesThePinWhereItGotTo) {
    KsFile pin;
    ASSERT_EQ(OpenPin(pin), STATUS_SUCCESS);
    // With RUN refused, the steps to ACQUIRE and PAUSE still succeed, so the pin stays at PAUSE.
    Record().refusedState = KSSTATE_RUN;
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(State(pin), KSSTATE_PAUSE);
    // The refusal is cleared so that closing can step the pin back down.
    Record().refusedState = static_cast<KSSTATE>(-1);
    Record().states.clear();
    pin.Close();
    EXPECT_EQ(Record().states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_STOP}))
        << "closing stops in order";
}

// Notify on the stream's group calls RequestService on its one member, a CountingSink. Two
// notifies therefore give two calls, counted before Notify returns.
TEST_F(PortClassTest, NotifyRunsTheStreamsServiceGroup) {
    KsFile pin;
    ASSERT_EQ(OpenPin(pin), STATUS_SUCCESS);
    ASSERT_NE(Record().port, nullptr);
    ASSERT_NE(Record().lastStreamGroup, nullptr);
    Record().port->Notify(Record().lastStreamGroup);
    Record().port->Notify(Record().lastStreamGroup);
    EXPECT_EQ(Record().serviceCalls, 2u);
}

// The stream takes the client's buffers as mappings that never cross a page, in request
// order; requests complete in order once all their mappings are back.
TEST_F(PortClassTest, StreamRequestsBecomePageSizedMappingsInOrder) {
    KsFile pin;
    ASSERT_EQ(OpenPin(pin), STATUS_SUCCESS);
    PPORTWAVEPCISTREAM port = Record().lastPortStream;
    ASSERT_NE(port, nullptr);
    std::vector<UCHAR> memory(4 * 4096);
    // This is the first 4096-aligned address inside the vector, or data()+4096 if data() is
    // already aligned. At worst, the 10000 bytes at page+100 end 14196 bytes past data(), which
    // still fits in the four pages.
    UCHAR* page = memory.data() + (4096 - reinterpret_cast<ULONG_PTR>(memory.data()) % 4096);
    UCHAR* data = page + 100;
    UCHAR tail[50] = {};

    PVOID address = nullptr;
    ULONG bytes = 0;
    ULONG flags = 0;
    // No request is queued yet, so the first ask fails. That failed ask is why MappingAvailable
    // fires once when the first request arrives.
    EXPECT_EQ(port->GetMapping(reinterpret_cast<PVOID>(1), nullptr, &address, &bytes, &flags),
              STATUS_NOT_FOUND);
    ks_client::StreamRequest first(pin, true, data, 10000);
    EXPECT_EQ(Record().mappingAvailableCalls, 1u) << "the stream asked for one in vain before";
    ks_client::StreamRequest second(pin, true, tail, sizeof tail);
    EXPECT_EQ(Record().mappingAvailableCalls, 1u) << "nobody asked since";

    struct Expected {
        UCHAR* address;
        ULONG bytes;
        ULONG flags;
    };
    // Working from data = page+100 with 10000 bytes: the first piece runs to the page end,
    // 4096−100 = 3996. Next comes one full page of 4096, then the remainder 10000−3996−4096 =
    // 1908, flagged 1 as the end of the packet. The tail request follows as its own piece.
    const Expected pieces[] = {
        {data, 3996, 0}, {page + 4096, 4096, 0}, {page + 8192, 1908, 1}, {tail, 50, 1}};
    for (ULONG tag = 1; tag <= 4; ++tag) {
        SCOPED_TRACE(tag);
        ASSERT_EQ(
            port->GetMapping(reinterpret_cast<PVOID>(ULONG_PTR{tag}), nullptr, &address, &bytes, &flags),
            STATUS_SUCCESS);
        EXPECT_EQ(address, pieces[tag - 1].address);
        EXPECT_EQ(bytes, pieces[tag - 1].bytes);
        EXPECT_EQ(flags, pieces[tag - 1].flags) << "the last piece of a request ends its packet";
    }
    // Only four pieces exist, so tag 5 is not found.
    EXPECT_EQ(port->GetMapping(reinterpret_cast<PVOID>(5), nullptr, &address, &bytes, &flags),
              STATUS_NOT_FOUND);
    EXPECT_EQ(port->ReleaseMapping(reinterpret_cast<PVOID>(9)), STATUS_INVALID_PARAMETER)
        << "never handed out";

    // Tag 4 belongs to the second request, which cannot complete before the first. The first still
    // holds tags 1 to 3.
    ASSERT_EQ(port->ReleaseMapping(reinterpret_cast<PVOID>(4)), STATUS_SUCCESS);
    EXPECT_FALSE(second.Completed()) << "after the request before it";
    EXPECT_EQ(port->ReleaseMapping(reinterpret_cast<PVOID>(4)), STATUS_INVALID_PARAMETER)
        << "released already";
    for (ULONG tag = 1; tag <= 3; ++tag) {
        ASSERT_EQ(port->ReleaseMapping(reinterpret_cast<PVOID>(ULONG_PTR{tag})), STATUS_SUCCESS);
    }
    ASSERT_TRUE(second.Completed());
    EXPECT_EQ(first.Status(), STATUS_SUCCESS);
    // Information reports the full byte count of each completed request.
    EXPECT_EQ(first.Information(), 10000u);
    EXPECT_EQ(second.Status(), STATUS_SUCCESS);
    EXPECT_EQ(second.Information(), sizeof tail);

    // Wrong-way and malformed requests.
    ks_client::StreamRequest read(pin, false, tail, sizeof tail);
    // The pin renders, so a read request on it is rejected.
    EXPECT_EQ(read.Status(), STATUS_INVALID_DEVICE_REQUEST) << "a read on a render pin";
    KSSTREAM_HEADER header{};
    // A header 8 bytes shorter than KSSTREAM_HEADER is rejected.
    header.Size = sizeof header - 8;
    header.Data = tail;
    header.FrameExtent = header.DataUsed = sizeof tail;
    EXPECT_EQ(pin.Control(IOCTL_KS_WRITE_STREAM, &header, sizeof header, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    header.Size = sizeof header;
    // A header with no DataUsed is rejected as well.
    header.DataUsed = 0;
    EXPECT_EQ(pin.Control(IOCTL_KS_WRITE_STREAM, &header, sizeof header, nullptr, 0),
              STATUS_INVALID_PARAMETER)
        << "nothing to play";

    // Going to STOP ends what is still queued.
    ks_client::StreamRequest left(pin, true, data, 100);
    // The request is still queued with no mapping taken. Going through RUN to STOP cancels it.
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(left.Status(), STATUS_CANCELLED);
}

// The adapter's DataRangeIntersection returns STATUS_NOT_IMPLEMENTED. Port Class therefore
// intersects the wildcard range itself against pin 0's PCM range.
TEST_F(PortClassTest, DefaultIntersectionWhenTheMiniportLeavesItToPortClass) {
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM header;
        KSDATARANGE range;
    } request{};
    request.pin = ks_client::GetPin(KSPROPERTY_PIN_DATAINTERSECTION, 0);
    // The list size counts the KSMULTIPLE_ITEM header plus its one range, and the count is 1.
    request.header = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE), 1};
    request.range = {sizeof(KSDATARANGE),
                     0,
                     0,
                     0,
                     KSDATAFORMAT_TYPE_AUDIO,
                     KSDATAFORMAT_SUBTYPE_WILDCARD,
                     KSDATAFORMAT_SPECIFIER_WILDCARD};
    ULONG_PTR information = 0;
    // With no output buffer, the call fails with STATUS_BUFFER_OVERFLOW and reports the size it
    // needs.
    EXPECT_EQ(filter_.Property(&request, sizeof request, nullptr, 0, &information), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(information, sizeof(KSDATAFORMAT));
    KSDATAFORMAT result{};
    ASSERT_EQ(filter_.Property(&request, sizeof request, &result, sizeof result), STATUS_SUCCESS);
    EXPECT_EQ(result.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(result.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    // A major format that matches no range on pin 0 gives STATUS_NO_MATCH.
    request.range.MajorFormat = KSDATAFORMAT_SPECIFIER_NONE;
    EXPECT_EQ(filter_.Property(&request, sizeof request, &result, sizeof result), STATUS_NO_MATCH);
    // A list size of 4000 is larger than the bytes actually sent with the request.
    request.header.Size = 4000;
    EXPECT_EQ(filter_.Property(&request, sizeof request, &result, sizeof result), STATUS_INVALID_PARAMETER)
        << "a list longer than the request";
}

TEST_F(PortClassTest, BadRequestsGetClearErrors) {
    KSPROPERTY unknown{KSPROPSETID_General, 77, KSPROPERTY_TYPE_GET};
    ULONG value = 0;
    EXPECT_EQ(filter_.Property(&unknown, sizeof unknown, &value, sizeof value), STATUS_NOT_FOUND);
    // The request is one byte shorter than KSPROPERTY.
    EXPECT_EQ(filter_.Property(&unknown, sizeof unknown - 1, &value, sizeof value), STATUS_INVALID_PARAMETER);
    // GET and SET together are refused.
    KSPROPERTY twoVerbs{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET};
    EXPECT_EQ(filter_.Property(&twoVerbs, sizeof twoVerbs, &value, sizeof value), STATUS_INVALID_PARAMETER);
    // The filter has two pins, so pin 9 is out of range.
    KSP_PIN outside = ks_client::GetPin(KSPROPERTY_PIN_DATAFLOW, 9);
    EXPECT_EQ(filter_.Property(&outside, sizeof outside, &value, sizeof value), STATUS_INVALID_PARAMETER);
    // A pin category is a GUID, which does not fit in a ULONG.
    KSP_PIN shortValue = ks_client::GetPin(KSPROPERTY_PIN_CATEGORY, 0);
    EXPECT_EQ(filter_.Property(&shortValue, sizeof shortValue, &value, sizeof value),
              STATUS_BUFFER_TOO_SMALL);
    KsFile missing;
    // This names a link in the filter's own directory that does not exist.
    std::u16string other = link_.substr(0, link_.rfind(u'\\')) + u"\\Nothing_Here";
    EXPECT_EQ(missing.Open(other), STATUS_OBJECT_NAME_NOT_FOUND);
    // Stream writes are taken only by pins, not by the filter.
    EXPECT_EQ(filter_.Control(IOCTL_KS_WRITE_STREAM, nullptr, 0, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
}

// Sleep and Wake reach the miniport's IPowerNotify as D3 and then D0.
TEST_F(PortClassTest, SleepAndWakeReachThePowerNotification) {
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(Record().power, std::vector<DEVICE_POWER_STATE>{PowerDeviceD3});
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(Record().power, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
}

// Removing the device with a running pin steps the stream down in order and destroys it. It also
// removes the audio interface and unloads the driver.
TEST_F(PortClassTest, RemovalStopsAndReleasesOpenPins) {
    KsFile pin;
    ASSERT_EQ(OpenPin(pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    Record().states.clear();
    ASSERT_EQ(KxPnpRemoveRootDevice(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(Record().states, (std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
    EXPECT_EQ(Record().streamsAlive, 0u);
    EXPECT_TRUE(KxEnumerateDeviceInterfaces(KSCATEGORY_AUDIO).empty());
    EXPECT_EQ(KxFindLoadedDriver("KXTESTADAPTER"), nullptr);
    // The client handles are abandoned rather than closed, because the device they were opened on
    // has already been removed.
    pin.Abandon();
    filter_.Abandon();
}

} // namespace
} // namespace kalix::portcls_test
