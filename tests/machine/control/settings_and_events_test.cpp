// Group 3 and the shared pieces of groups 1 and 2: the settings record, status block
// mappings, notification events, codec bytes, firmware blocks and the audio service.
#include <cstring>

#include "engine/stream/stream_device.h"
#include "platform/nt/driver_module.h"
#include "platform/nt/pnp_manager.h"
#include "tests/machine/control/control_fixture.h"
#include "tests/machine/support/test_child_driver.h"

namespace kalix::control_test {
namespace {

// Settings commands carry the record by address rather than inside the request block. This builds
// a block of the given command with only that address field set and returns it unsent.
ControlRequestBlock WithAddress(SettingsCommand command, const void* address) {
    ControlRequestBlock block = NewControlRequest(command);
    block.Set(cr::kSettingsAddress, Address(address));
    return block;
}

// Reads the engine's settings into caller memory, changes two fields, applies and saves them, and
// reads them back. It then stops and restarts the device to show the changed values survive.
TEST_F(ControlTest, SettingsMakeTheRoundTripAndAreSaved) {
    auto* record = reinterpret_cast<SettingsRecord*>(Allocate(sizeof(SettingsRecord)));
    ControlRequestBlock get = WithAddress(SettingsCommand::GetSettings, record);
    ASSERT_EQ(Status(get), STATUS_SUCCESS);
    // The get copies the whole record byte for byte, so the caller's copy must equal the engine's
    // own settings field exactly.
    EXPECT_EQ(std::memcmp(record, &Engine()->settings, sizeof(SettingsRecord)), 0);

    record->channels[3].volume = 99;
    record->outputSource[1] = 5;
    ControlRequestBlock apply = WithAddress(SettingsCommand::ApplyAndSaveSettings, record);
    ASSERT_EQ(Status(apply), STATUS_SUCCESS);
    // The record is zeroed before the second get, so the checks that follow pass only if the
    // driver wrote the values back; without it they would pass on the values just set here.
    std::memset(record, 0, sizeof(SettingsRecord));
    // The get block is sent again unchanged; its address field still points at record.
    ASSERT_EQ(Status(get), STATUS_SUCCESS);
    EXPECT_EQ(record->channels[3].volume, 99);
    EXPECT_EQ(record->outputSource[1], 5);

    // What was applied is what the device finds when it starts again.
    for (PDEVICE_OBJECT child : test_child::StartedTestChildren()) {
        test_child::ReleaseTestChildInterface(child);
    }
    ASSERT_EQ(KxPnpQueryStopAndStop(Pdo()), STATUS_SUCCESS);
    ASSERT_EQ(KxPnpRestartAfterStop(Pdo()), STATUS_SUCCESS);
    // The check reads Engine()->settings directly after the restart instead of sending another
    // get, so it sees the engine's own copy.
    EXPECT_EQ(Engine()->settings.channels[3].volume, 99);
    EXPECT_EQ(Engine()->settings.outputSource[1], 5);
}

// Maps slot A with the streaming command and slot B with the settings command, and checks both
// views against the engine's records. It shows that writes cross the mapping in both directions
// and that an unmap acts only for the process that owns the mapping.
TEST_F(ControlTest, StatusBlockMappingsShowTheLiveBlockAndBelongToTheirProcess) {
    ControlRequestBlock mapA = NewControlRequest(StreamingCommand::MapStatusBlock);
    mapA.Set(cr::kMapSwitch, 1);
    ASSERT_EQ(Status(mapA), STATUS_SUCCESS);
    ControlRequestBlock mapB = NewControlRequest(SettingsCommand::MapStatusBlockB);
    mapB.Set(cr::kMapSwitch, 1);
    ASSERT_EQ(Status(mapB), STATUS_SUCCESS);

    // The view address comes back in the request block. volatile makes every read and write below
    // go to memory, where the engine's changes appear.
    auto* a = reinterpret_cast<volatile StatusBlock*>(mapA.Get(cr::kStatusBlockAddress));
    auto* b = reinterpret_cast<volatile StatusBlock*>(mapB.Get(cr::kStatusBlockAddress));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // There are two distinct views, and neither is the kernel's statusBlock pointer itself; the
    // next checks still show both carrying the same fields.
    EXPECT_NE(a, b);
    EXPECT_NE(static_cast<volatile void*>(a), static_cast<void*>(State()->statusBlock));
    // The handle returned is the one the engine records under that slot and the caller's process
    // id.
    EXPECT_EQ(mapA.Get(cr::kMappingHandle),
              EngineStateMappingHandle(State(), EngineMappingSlotA, Pid(client_)));
    EXPECT_EQ(mapB.Get(cr::kMappingHandle),
              EngineStateMappingHandle(State(), EngineMappingSlotB, Pid(client_)));
    EXPECT_EQ(a->latency, State()->statusBlock->latency);
    EXPECT_EQ(b->sampleRate, State()->statusBlock->sampleRate);
    // Live, both ways: the client's liveness counter reaches the engine, the engine's
    // latency reaches the client.
    a->asioLiveness = 7;
    EXPECT_EQ(State()->statusBlock->asioLiveness, 7u);
    EngineSetLatency(Stream(), 512);
    EXPECT_EQ(b->latency, 512u);

    // An unmap from another process leaves the mapping alone; the owner's undoes it.
    Client* other = NewClient("other");
    // Address 0x1111 and handle 0x2222 belong to no mapping. The owner's unmap below still removes
    // its slot A view, so the unmap is matched by the calling process and these fields come back
    // untouched.
    ControlRequestBlock unmap = NewControlRequest(StreamingCommand::MapStatusBlock);
    unmap.Set(cr::kMapSwitch, 0);
    unmap.Set(cr::kStatusBlockAddress, 0x1111);
    unmap.Set(cr::kMappingHandle, 0x2222);
    // Sent from the other client's process, it reports success, but the owner's slot A view
    // remains.
    ASSERT_EQ(Status(unmap, other), STATUS_SUCCESS);
    EXPECT_NE(EngineStateMappingAddress(State(), EngineMappingSlotA, Pid(client_)), nullptr);
    ASSERT_EQ(Status(unmap), STATUS_SUCCESS);
    EXPECT_EQ(EngineStateMappingAddress(State(), EngineMappingSlotA, Pid(client_)), nullptr);
    EXPECT_EQ(unmap.Get(cr::kStatusBlockAddress), 0x1111u) << "24 and 32 unchanged";
    EXPECT_EQ(unmap.Get(cr::kMappingHandle), 0x2222u);
    // Unmapping slot A leaves the same process's slot B view in place.
    EXPECT_NE(EngineStateMappingAddress(State(), EngineMappingSlotB, Pid(client_)), nullptr);
}

// Kalix16Cmd's and the status tool's map of slot B must not withdraw a running panel's.
TEST_F(ControlTest, EachProcessKeepsItsOwnSlotBViewUntilTheDeviceStops) {
    Client* panel = NewClient("panel");
    // Sends MapStatusBlockB for the given client with the switch on or off, expects success, and
    // returns whatever view address the block carries back.
    const auto map = [&](Client* client, ULONG on) {
        ControlRequestBlock block = NewControlRequest(SettingsCommand::MapStatusBlockB);
        block.Set(cr::kMapSwitch, on);
        EXPECT_EQ(Status(block, client), STATUS_SUCCESS);
        return reinterpret_cast<volatile StatusBlock*>(block.Get(cr::kStatusBlockAddress));
    };
    volatile StatusBlock* panelView = map(panel, 1);
    ASSERT_NE(panelView, nullptr);
    // This is the tool's first map; the second one below replaces it rather than adding an entry.
    map(client_, 1);
    volatile StatusBlock* tool = map(client_, 1); // the tool maps again: its own is replaced
    ASSERT_NE(tool, nullptr);
    // There is one entry per process: panel map, tool map and tool map again give 2 entries, not
    // 3.
    EXPECT_EQ(EngineStateMappingCount(State(), EngineMappingSlotB), 2u);
    EXPECT_EQ(EngineStateMappingAddress(State(), EngineMappingSlotB, Pid(panel)), panelView);
    EXPECT_EQ(EngineStateMappingAddress(State(), EngineMappingSlotB, Pid(client_)), tool);
    EngineSetLatency(Stream(), 512);
    EXPECT_EQ(panelView->latency, 512u) << "the panel's view is still live";
    EXPECT_EQ(tool->latency, 512u);

    map(client_, 0); // the tool's unmap removes only its own
    EXPECT_EQ(EngineStateMappingAddress(State(), EngineMappingSlotB, Pid(client_)), nullptr);
    EXPECT_EQ(EngineStateMappingAddress(State(), EngineMappingSlotB, Pid(panel)), panelView);
    EXPECT_EQ(panelView->latency, 512u);

    // Slot B for the tool and slot A for the panel are mapped again, so the stop below has views
    // in both slots and in both processes to withdraw.
    map(client_, 1);
    ControlRequestBlock mapA = NewControlRequest(StreamingCommand::MapStatusBlock);
    mapA.Set(cr::kMapSwitch, 1);
    ASSERT_EQ(Status(mapA, panel), STATUS_SUCCESS);
    for (PDEVICE_OBJECT child : test_child::StartedTestChildren()) {
        test_child::ReleaseTestChildInterface(child);
    }
    ASSERT_EQ(KxPnpQueryStopAndStop(Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessMappingCount(panel->process), 0u) << "a stop withdraws every process's views";
    EXPECT_EQ(KxProcessMappingCount(client_->process), 0u);
    // A reader still holding a withdrawn view reads zeros (read-only zero pages at the
    // same address), and the process frees them as its own memory.
    EXPECT_EQ(panelView->latency, 0u);
    EXPECT_EQ(panelView->sampleRate, 0u);
    // Masking off the low 12 bits rounds the view down to the start of its 4096-byte page. For
    // example, a view at 0x1234A10 gives 0x1234000, the address the process frees.
    void* page = reinterpret_cast<void*>(reinterpret_cast<ULONG_PTR>(panelView) & ~ULONG_PTR{4095});
    EXPECT_EQ(KxProcessFreeUserMemory(panel->process, page), STATUS_SUCCESS);
}

// Registers a period event and a removal event from the owner and shows that the registration
// outlives the closed handle. It also shows that a clear from another process is ignored, that bad
// handles leave a registered event in place, and that stopping the device signals the removal
// event.
TEST_F(ControlTest, EventsAreReferencedSignalledAndClearedByTheirOwner) {
    HANDLE period = nullptr;
    HANDLE removal = nullptr;
    ASSERT_EQ(KxProcessCreateEvent(client_->process, TRUE, FALSE, &period), STATUS_SUCCESS);
    ASSERT_EQ(KxProcessCreateEvent(client_->process, TRUE, FALSE, &removal), STATUS_SUCCESS);
    ControlRequestBlock setPeriod = NewControlRequest(StreamingCommand::SetPeriodEvent);
    setPeriod.Set(cr::kPeriodEvent, reinterpret_cast<ULONG_PTR>(period));
    ASSERT_EQ(Status(setPeriod), STATUS_SUCCESS);
    ControlRequestBlock setRemoval = NewControlRequest(SettingsCommand::SetRemovalEvent);
    setRemoval.Set(cr::kEventHandle, reinterpret_cast<ULONG_PTR>(removal));
    ASSERT_EQ(Status(setRemoval), STATUS_SUCCESS);
    // The registration holds its own reference: closing the handle does not end it.
    ASSERT_EQ(KxProcessCloseHandle(client_->process, period), STATUS_SUCCESS);
    // EngineStateEvent returns the kernel event held in the period slot, which is still set after
    // its only handle was closed.
    PKEVENT periodEvent = EngineStateEvent(State(), EngineEventPeriod);
    ASSERT_NE(periodEvent, nullptr);
    EXPECT_TRUE(StepUntil([&] { return KeReadStateEvent(periodEvent) != 0; })) << "an input period sets it";

    // A zero handle from another process leaves the slot; from the owner it clears it.
    Client* other = NewClient("other");
    // No event field is set, so the block carries a zero handle, which is the clear request.
    ControlRequestBlock clear = NewControlRequest(StreamingCommand::SetPeriodEvent);
    ASSERT_EQ(Status(clear, other), STATUS_SUCCESS);
    EXPECT_EQ(EngineStateEvent(State(), EngineEventPeriod), periodEvent);
    ASSERT_EQ(Status(clear), STATUS_SUCCESS);
    EXPECT_EQ(EngineStateEvent(State(), EngineEventPeriod), nullptr);

    // A handle that is no event: the reference's status, and the registered event stays.
    ControlRequestBlock panel = NewControlRequest(SettingsCommand::SetPanelEvent);
    // The removal event's handle is reused for the panel slot, so one event object is registered
    // in two slots.
    panel.Set(cr::kEventHandle, reinterpret_cast<ULONG_PTR>(removal));
    ASSERT_EQ(Status(panel), STATUS_SUCCESS);
    PKEVENT panelEvent = EngineStateEvent(State(), EngineEventPanel);
    ASSERT_NE(panelEvent, nullptr);
    // A value that names no open handle is refused with STATUS_INVALID_HANDLE.
    panel.Set(cr::kEventHandle, 0x7FF0);
    EXPECT_EQ(Status(panel), STATUS_INVALID_HANDLE);
    EXPECT_EQ(EngineStateEvent(State(), EngineEventPanel), panelEvent);
    // The client's file handle is a valid handle but not an event, so taking the reference fails
    // with STATUS_OBJECT_TYPE_MISMATCH.
    panel.Set(cr::kEventHandle, reinterpret_cast<ULONG_PTR>(client_->file));
    EXPECT_EQ(Status(panel), STATUS_OBJECT_TYPE_MISMATCH);

    for (PDEVICE_OBJECT child : test_child::StartedTestChildren()) {
        test_child::ReleaseTestChildInterface(child);
    }
    ASSERT_EQ(KxPnpQueryStopAndStop(Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(KxProcessWaitEvent(client_->process, removal, 0), STATUS_SUCCESS) << "the stop signals it";
}

// Sends codec bytes from caller memory into the engine's codec ring. A send that fits is copied
// whole; one that does not fit is refused and leaves the ring as it was.
TEST_F(ControlTest, CodecBytesGoIntoTheRingWholeOrNotAtAll) {
    UCHAR* bytes = Allocate(4096);
    // Byte i holds i modulo 256, so any byte read back shows its position in the source.
    for (int i = 0; i < 4096; ++i) {
        bytes[i] = static_cast<UCHAR>(i);
    }
    RingBuffer* ring = &Engine()->m_CodecRingBuffer;
    auto send = [&](ULONG count) {
        ControlRequestBlock block = NewControlRequest(DeviceCommand::SendCodecBytes);
        block.Set(cr::kByteCount, count);
        block.Set(cr::kDataAddress, Address(bytes));
        return Status(block);
    };
    EXPECT_EQ(send(0), STATUS_SUCCESS);
    EXPECT_EQ(kalix::RingReadAvailable(ring), 0);
    ASSERT_EQ(send(1000), STATUS_SUCCESS);
    EXPECT_EQ(kalix::RingReadAvailable(ring), 1000);
    // This is the free space after the first 1000 bytes. room + 1 is refused by a single byte,
    // while room itself fills the ring exactly.
    const int32_t room = kalix::RingWriteAvailable(ring);
    EXPECT_EQ(send(static_cast<ULONG>(room) + 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(send(4096), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kalix::RingReadAvailable(ring), 1000) << "a refused send adds nothing";
    EXPECT_EQ(send(static_cast<ULONG>(room)), STATUS_SUCCESS);
    UCHAR first[3] = {};
    // The first bytes out belong to the first send, at indexes 0, 1 and 2. So first[2] is 2, which
    // shows the ring kept the order.
    ASSERT_EQ(kalix::RingRead(ring, first, 3), 3);
    EXPECT_EQ(first[2], 2);
}

// Writes 64-byte firmware blocks and reads the success word the driver returns, following when the
// USB firmware update starts and ends.
TEST_F(ControlTest, FirmwareBlocksEnterAndEndTheUpdateAndReportTheirOutcome) {
    UCHAR* data = Allocate(64);
    for (int i = 0; i < 64; ++i) {
        data[i] = static_cast<UCHAR>(0x40 + i);
    }
    // The success field is preset to 77, so the value returned is what the driver wrote. Each
    // request here is expected to return STATUS_SUCCESS, and the outcome is carried only in that
    // field.
    auto write = [&](ULONG length, ULONG number) {
        ControlRequestBlock block = NewControlRequest(DeviceCommand::WriteFirmwareBlock);
        block.Set(cr::kFirmwareBlockLength, length);
        block.Set(cr::kFirmwareBlockNumber, number);
        block.Set(cr::kFirmwareBlockAddress, Address(data));
        block.Set(cr::kFirmwareSuccess, 77);
        EXPECT_EQ(Status(block), STATUS_SUCCESS);
        return block.Get(cr::kFirmwareSuccess);
    };
    // A good block 0 starts the update, and while the update runs the engine is stopped.
    EXPECT_EQ(write(64, 0), 1u);
    EXPECT_TRUE(StreamUsbFirmwareUpdateRunning(Stream()->usb));
    EXPECT_FALSE(Engine()->running);
    EXPECT_EQ(write(63, 1), 0u) << "a short block fails and ends the update";
    EXPECT_FALSE(StreamUsbFirmwareUpdateRunning(Stream()->usb));
    // After a failed update, a good block numbered 1 starts a new one, so an update need not begin
    // at block 0.
    EXPECT_EQ(write(64, 1), 1u);
    EXPECT_TRUE(StreamUsbFirmwareUpdateRunning(Stream()->usb));
    // Block number 95 succeeds and leaves the update no longer running.
    EXPECT_EQ(write(64, 95), 1u);
    EXPECT_FALSE(StreamUsbFirmwareUpdateRunning(Stream()->usb));
}

// The unload request succeeds, but the child service stays loaded and its one started child
// remains.
TEST_F(ControlTest, UnloadingTheAudioServiceIsHarmlessWhileItServesItsDevice) {
    ControlRequestBlock block = NewControlRequest(DeviceCommand::UnloadAudioService);
    EXPECT_EQ(Status(block), STATUS_SUCCESS);
    EXPECT_NE(KxFindLoadedDriver(test_child::kTestChildService), nullptr);
    EXPECT_EQ(test_child::StartedTestChildren().size(), 1u);
}

} // namespace
} // namespace kalix::control_test
