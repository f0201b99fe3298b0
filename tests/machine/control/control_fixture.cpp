/*
 * Boots a simulated machine for each test, with Kalix16Drv on one device and the test child driver
 * added. It also creates embedded client processes that open the single device interface. SetUp
 * makes a state folder, boots, and creates the first client. TearDown terminates every client
 * before shutting the machine down, then expects no pool allocation left for the driver. Send
 * stages each block in the client's own page and uses that page as both buffers. Helpers that take
 * a client fall back to the first one when given null.
 */
#include "tests/machine/control/control_fixture.h"

#include <cstring>

#include "engine/driver/engine_binding.h"
#include "engine/stream/stream_engine.h"
#include "host/standard_drivers.h"
#include "platform/nt/device_interface.h"
#include "platform/nt/pnp_manager.h"
#include "tests/machine/support/machine_test_setup.h"
#include "tests/machine/support/test_child_driver.h"

namespace kalix::control_test {

namespace {
constexpr GUID kMediaClass{0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr SIZE_T kPage = 4096;
} // namespace

void ControlTest::SetUp() {
    folder_ = machine_test::MakeStateFolder("control");
    ASSERT_FALSE(folder_.empty());
    host::MachineConfig config = machine_test::SteppedMachineConfig(folder_);
    // Adds the test child driver, matched by its hardware id, alongside the standard drivers.
    config.drivers.push_back(
        {&test_child::kTestChildModule, {test_child::kTestChildHardwareId}, kMediaClass});
    std::string error;
    machine_ = host::Machine::Boot(config, error);
    ASSERT_NE(machine_, nullptr) << error;
    // The first client, used by every helper call that passes no client.
    client_ = NewClient("client");
    ASSERT_NE(client_, nullptr);
}

void ControlTest::TearDown() {
    // Clients end before shutdown, so each process exit releases its registrations before the pool
    // check below.
    for (auto& client : clients_) {
        EndClient(client.get());
    }
    if (machine_) {
        EXPECT_EQ(machine_->Shutdown(), 0u);
        // Any outstanding allocation the driver still holds after shutdown fails the test.
        EXPECT_EQ(KxPoolOutstandingForDriver("Kalix16Drv"), 0u);
    }
    machine_test::RemoveStateFolder(folder_);
}

Client* ControlTest::NewClient(const char* name) {
    auto client = std::make_unique<Client>();
    EXPECT_EQ(KxCreateEmbeddedProcess(name, &client->process), STATUS_SUCCESS);
    // Exactly one interface instance is expected, since the machine has one device. A missing
    // process or interface makes this return null.
    const std::vector<std::u16string> links = KxEnumerateDeviceInterfaces(kDeviceInterfaceClass);
    EXPECT_EQ(links.size(), 1u);
    if (client->process == nullptr || links.empty()) {
        return nullptr;
    }
    UNICODE_STRING path;
    // UNICODE_STRING lengths are in bytes and exclude a terminator. `links` outlives the open
    // call, so the buffer stays valid.
    path.Buffer = const_cast<WCHAR*>(links[0].c_str());
    path.Length = static_cast<USHORT>(links[0].size() * sizeof(WCHAR));
    path.MaximumLength = path.Length;
    EXPECT_EQ(KxProcessOpenDevice(client->process, &path, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &client->file),
              STATUS_SUCCESS);
    PVOID page = nullptr;
    // One read-write page per client holds each block that Send stages.
    EXPECT_EQ(KxProcessAllocateUserMemory(client->process, kPage, PAGE_READWRITE, &page), STATUS_SUCCESS);
    client->blockPage = static_cast<UCHAR*>(page);
    clients_.push_back(std::move(client));
    return clients_.back().get();
}

void ControlTest::EndClient(Client* client) {
    if (client->process == nullptr) {
        return;
    }
    EXPECT_EQ(KxTerminateProcess(client->process, STATUS_SUCCESS), STATUS_SUCCESS);
    // The process pointer is dropped and cleared, so a later EndClient from TearDown returns early
    // for a client already ended.
    ObDereferenceObject(client->process);
    client->process = nullptr;
}

Reply ControlTest::Send(ControlRequestBlock& block, Client* client, ULONG inputLength, ULONG outputLength,
                        ULONG code) {
    Client* from = client != nullptr ? client : client_;
    // The whole page is zeroed first, so bytes beyond the block never carry data from an earlier
    // request.
    std::memset(from->blockPage, 0, kPage);
    std::memcpy(from->blockPage, block.bytes, sizeof(block.bytes));
    IO_STATUS_BLOCK io{};
    // Input and output are the same user page, as a program passing one block both ways would do.
    const NTSTATUS status = KxProcessDeviceControl(from->process, from->file, code, from->blockPage,
                                                   inputLength, from->blockPage, outputLength, &io);
    EXPECT_EQ(io.Status, status);
    // Copied back whatever the status, so tests can check that a refused request left the block as
    // sent.
    std::memcpy(block.bytes, from->blockPage, sizeof(block.bytes));
    return {status, io.Information};
}

UCHAR* ControlTest::Allocate(SIZE_T bytes, ULONG protection, Client* client) {
    PVOID address = nullptr;
    EXPECT_EQ(KxProcessAllocateUserMemory((client != nullptr ? client : client_)->process, bytes, protection,
                                          &address),
              STATUS_SUCCESS);
    return static_cast<UCHAR*>(address);
}

void ControlTest::Free(void* address, Client* client) {
    EXPECT_EQ(KxProcessFreeUserMemory((client != nullptr ? client : client_)->process, address),
              STATUS_SUCCESS);
}

MAIN_DEVICE_EXTENSION* ControlTest::Main() {
    // The main extension belongs to the device attached directly above the PDO.
    return static_cast<MAIN_DEVICE_EXTENSION*>(Pdo()->AttachedDevice->DeviceExtension);
}

STREAM_ENGINE* ControlTest::Stream() {
    return EngineBindingFindEngine(Pdo());
}

NTSTATUS ControlTest::CreateSharedBuffer(ULONG size, ULONGLONG key, ULONGLONG* mapped, Client* client) {
    // An 8-byte variable in the client receives the mapped address. It is read into `mapped` and
    // freed even if the request fails. A size of 0 with an existing key is used elsewhere to
    // release that buffer.
    UCHAR* variable = Allocate(8, PAGE_READWRITE, client);
    ControlRequestBlock block = NewControlRequest(StreamingCommand::CreateSharedBuffer);
    block.Set(cr::kSharedBufferSize, size);
    block.Set(cr::kDataAddress, Address(variable));
    block.Set(cr::kSharedBufferKey, key);
    const NTSTATUS status = Status(block, client);
    std::memcpy(mapped, variable, sizeof(*mapped));
    Free(variable, client);
    return status;
}

NTSTATUS ControlTest::SetChannelsActive(ULONG playbackMask, ULONG captureMask, ULONG on, Client* client) {
    ControlRequestBlock block = NewControlRequest(StreamingCommand::SetChannelsActive);
    block.Set(cr::kPlaybackMask, playbackMask);
    block.Set(cr::kCaptureMask, captureMask);
    block.Set(cr::kSwitch, on);
    return Status(block, client);
}

ULONG ControlTest::QueryActiveClientKind() {
    ControlRequestBlock block = NewControlRequest(SettingsCommand::QueryActiveClientKind);
    EXPECT_EQ(Status(block), STATUS_SUCCESS);
    // Read from the block after Send has copied the answer back into it.
    return block.Get(cr::kActiveClientKind);
}

} // namespace kalix::control_test
