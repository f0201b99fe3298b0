/*
 * Runs Kalix16Cmd in-process against a freshly booted stepped machine and captures its output and
 * error streams in memory. SetUp sets the state folder before booting, so the machine and the tool
 * share it, then installs the embedded transport; TearDown undoes these steps in reverse order and
 * expects no pool blocks left. The helpers read and apply settings through their own DeviceLink,
 * step OUT transfers, and read the simulated device's state under its lock. FailRequests swaps in
 * a transport that fails the requests a RequestFilter accepts, and Request, RequestWithArgument
 * and AnyOf build such filters from fields of the request block.
 */
#include "tests/machine/cmd/cmd_fixture.h"

#include <stdio.h>
#include <stdlib.h>

#include <cstring>

#include "cmd/kalix16_cmd.h"
#include "devctl/device_link.h"
#include "engine/core/engine_context.h"
#include "engine/driver/engine_binding.h"
#include "engine/stream/stream_engine.h"
#include "host/standard_drivers.h"
#include "platform/nt/ntstatus.h"
#include "platform/wire/state_folder.h"
#include "shared/device_interface.h"
#include "tests/machine/support/machine_test_setup.h"

namespace kalix::cmd::test {

namespace {

// More OUT transfers than eight volume frames need at two codec bytes per packet.
constexpr int kMaxOutSteps = 2000;

// A transport that lets chosen control requests fail and passes everything else on.
class FailingTransport final : public KxKernelTransport {
public:
    // Keeps a reference to the inner transport, which must stay alive as long as this wrapper is
    // installed.
    FailingTransport(KxKernelTransport& inner, RequestFilter filter)
        : inner_(inner), filter_(std::move(filter)) {}

    NTSTATUS OpenDevice(std::u16string_view path, ACCESS_MASK access, ULONG share, HANDLE* file) override {
        return inner_.OpenDevice(path, access, share, file);
    }
    NTSTATUS DeviceControl(HANDLE file, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, ULONG_PTR* information) override {
        // The filters read u32 fields up to offset 12, so only blocks of at least 16 bytes are
        // offered to them; shorter or absent input always passes on, and the control code is not
        // consulted. A matched request reports no bytes returned and never reaches the inner
        // transport, so the driver never sees it.
        if (input != nullptr && inputLength >= 16 && filter_(static_cast<const uint8_t*>(input))) {
            *information = 0;
            return STATUS_UNSUCCESSFUL;
        }
        return inner_.DeviceControl(file, code, input, inputLength, output, outputLength, information);
    }
    // This and every other call forward unchanged to the inner transport.
    NTSTATUS Close(HANDLE handle) override { return inner_.Close(handle); }
    NTSTATUS CreateEvent(bool manualReset, bool initialState, HANDLE* event) override {
        return inner_.CreateEvent(manualReset, initialState, event);
    }
    NTSTATUS SetEvent(HANDLE event) override { return inner_.SetEvent(event); }
    NTSTATUS ResetEvent(HANDLE event) override { return inner_.ResetEvent(event); }
    NTSTATUS Wait(const HANDLE* events, ULONG count, bool waitAll, ULONG timeoutMs) override {
        return inner_.Wait(events, count, waitAll, timeoutMs);
    }
    NTSTATUS EnumerateInterfaces(const GUID& interfaceClass, std::vector<std::u16string>* links) override {
        return inner_.EnumerateInterfaces(interfaceClass, links);
    }
    NTSTATUS SubscribeInterfaceChanges(const GUID& interfaceClass, InterfaceChangeCallback callback,
                                       std::unique_ptr<KxInterfaceSubscription>* subscription) override {
        return inner_.SubscribeInterfaceChanges(interfaceClass, std::move(callback), subscription);
    }

private:
    KxKernelTransport& inner_;
    RequestFilter filter_;
};

// memcpy lets the field sit at any alignment; the value is read in host byte order.
uint32_t U32At(const uint8_t* block, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

// Closes a memory stream and returns what was written to it.
std::string ReadAll(FILE* stream, char** buffer, size_t* size) {
    // The stream must be closed first, because the buffer and size given to open_memstream hold
    // the final text only once the stream is flushed or closed. Building the string with the
    // explicit size keeps any zero bytes, and a null buffer gives an empty string.
    std::fclose(stream);
    std::string text(*buffer != nullptr ? *buffer : "", *size);
    // open_memstream allocated the buffer, so it is released with free.
    free(*buffer);
    return text;
}

} // namespace

// A failed ASSERT here ends SetUp and the test body does not run. The state folder is set before
// Boot so that the machine and the tool use the same folder.
void CmdMachineTest::SetUp() {
    folder_ = machine_test::MakeStateFolder("cmd");
    ASSERT_FALSE(folder_.empty());
    KxSetStateFolder(folder_);
    std::string error;
    machine_ = host::Machine::Boot(machine_test::SteppedMachineConfig(folder_), error);
    ASSERT_NE(machine_, nullptr) << error;
    transport_ = std::make_unique<host::EmbeddedTransportScope>(nullptr, "Kalix16Cmd");
}

// The order reverses SetUp: the transport scope goes first, then the machine, and the state folder
// is cleared before the folder is removed. machine_ is null when Boot failed.
void CmdMachineTest::TearDown() {
    transport_.reset();
    if (machine_ != nullptr) {
        EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
    }
    KxSetStateFolder("");
    machine_test::RemoveStateFolder(folder_);
}

// argc leaves out the trailing null pointer: Run({u"VOL", u"1", u"5"}) builds five argv entries
// and passes argc 4. The c_str pointers stay valid because the arguments outlive the call.
CmdResult CmdMachineTest::Run(const std::vector<std::u16string>& arguments) {
    std::vector<const WCHAR*> argv{u"Kalix16Cmd.exe"};
    for (const std::u16string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    char* outBuffer = nullptr;
    size_t outSize = 0;
    char* errBuffer = nullptr;
    size_t errSize = 0;
    // Both streams grow in memory, so all the tool writes is captured, however long.
    FILE* out = open_memstream(&outBuffer, &outSize);
    FILE* err = open_memstream(&errBuffer, &errSize);
    CmdResult result;
    result.status = RunKalix16Cmd(static_cast<int>(argv.size() - 1), argv.data(), out, err);
    result.out = ReadAll(out, &outBuffer, &outSize);
    result.err = ReadAll(err, &errBuffer, &errSize);
    return result;
}

SettingsRecord CmdMachineTest::DeviceSettings() {
    DeviceLink link;
    SettingsRecord record{};
    // Expects Open to return 1, and Select(0) then picks the first device. The checks record
    // failures without stopping, so a zeroed record comes back when reading fails.
    EXPECT_EQ(link.Open(kDeviceInterfaceClass, kInterfaceVersionMajor, kInterfaceVersionMinor), 1);
    link.Select(0);
    EXPECT_TRUE(link.GetSettings(&record));
    link.CloseAll();
    return record;
}

void CmdMachineTest::ApplyToDevice(const SettingsRecord& record) {
    DeviceLink link;
    // Unlike DeviceSettings, a failed Open here stops the helper through ASSERT.
    ASSERT_EQ(link.Open(kDeviceInterfaceClass, kInterfaceVersionMajor, kInterfaceVersionMinor), 1);
    link.Select(0);
    EXPECT_TRUE(link.ApplySettings(&record));
    link.CloseAll();
}

uint32_t CmdMachineTest::VolumeFramesApplied() {
    // The codec's frame count is read while the device lock is held.
    return machine_->Device(0).Device().Lock().codec.FramesApplied();
}

void CmdMachineTest::DeliverVolumeFrames(uint32_t frames) {
    // The target is fixed before stepping. The loop stops as soon as the target is reached or
    // after kMaxOutSteps steps, and the ASSERT reports any shortfall.
    const uint32_t target = VolumeFramesApplied() + frames;
    for (int step = 0; step < kMaxOutSteps && VolumeFramesApplied() < target; ++step) {
        machine_->Device(0).StepOut();
    }
    ASSERT_EQ(VolumeFramesApplied(), target) << "the volume frames did not reach the device";
}

uint8_t CmdMachineTest::DeviceGain(unsigned port) {
    return machine_->Device(0).Device().Lock().registers.OutputGain(port);
}

int32_t CmdMachineTest::EngineOutputSource(unsigned port) {
    STREAM_ENGINE* engine = EngineBindingFindEngine(machine_->Device(0).Pdo());
    // Returns -1 when no stream engine is bound to the device's PDO.
    return engine != nullptr ? engine->engine->outputMap[port] : -1;
}

void CmdMachineTest::FailRequests(RequestFilter filter) {
    // The new wrapper goes around the embedded transport, not around whatever is installed now, so
    // a second call replaces the first filter instead of adding to it.
    KxSetKernelTransport(std::make_shared<FailingTransport>(transport_->Transport(), std::move(filter)));
}

RequestFilter Request(uint32_t group, uint32_t command) {
    return [group, command](const uint8_t* block) {
        // The group sits at offset 0 and the command at offset 8; offset 4 is not compared.
        return U32At(block, 0) == group && U32At(block, 8) == command;
    };
}

RequestFilter RequestWithArgument(uint32_t group, uint32_t command, uint32_t argumentAt12) {
    return [group, command, argumentAt12](const uint8_t* block) {
        return U32At(block, 0) == group && U32At(block, 8) == command && U32At(block, 12) == argumentAt12;
    };
}

RequestFilter AnyOf(std::vector<RequestFilter> filters) {
    // Matches when any filter does, checking them in order and stopping at the first match; an
    // empty list matches nothing.
    return [filters = std::move(filters)](const uint8_t* block) {
        for (const RequestFilter& filter : filters) {
            if (filter(block)) {
                return true;
            }
        }
        return false;
    };
}

std::u16string Wide(const std::string& text) {
    // Widens each char to one char16_t, which is right only for ASCII text such as the paths and
    // names used here.
    return std::u16string(text.begin(), text.end());
}

// The tests compare the tool's output with this text exactly, so every line and space must match
// what the tool prints.
const char* const kUsage = "KALIX16 CMD interface Version 0.9\n"
                           "\n"
                           "cmd {ROUT|VOL|SAVE|LOAD}\n"
                           "Save and load settings: SAVE|LOAD: [XML | REG ] [FILE_NAME | NAME]\n"
                           "Change volume: VOL (min, max) (0,127)\n"
                           "Change output routing : ROUT (min, max) (1,8)\n"
                           "\n"
                           "Example 1: \n"
                           "Kalix16Cmd.exe SAVE XML EXAMPLE_FILE.XML\n"
                           "Kalix16Cmd.exe LOAD XML EXAMPLE_FILE.XML\n"
                           "\n"
                           "Example 2: \n"
                           "Kalix16Cmd.exe SAVE REG EXAMPLE_NAME\n"
                           "Kalix16Cmd.exe LOAD REG EXAMPLE_NAME\n"
                           "\n"
                           "Example 3: Set Volume on ch 1 to MAX:\n"
                           "Kalix16Cmd.exe VOL 1 127\n"
                           "\n"
                           "Example 4: Set HW ch 1 play from 5:\n"
                           "Kalix16Cmd.exe ROUT 1 5\n"
                           "--------------------\n"
                           "Example 5: Set HW ch 2 play from 6:\n"
                           "Kalix16Cmd.exe ROUT 2 6\n"
                           "--------------------\n"
                           "Example 6: Set HW ch 3 play from 1:\n"
                           "Kalix16Cmd.exe ROUT 3 1\n"
                           "--------------------\n"
                           "Example 7: Set HW ch 4 play from 2:\n"
                           "Kalix16Cmd.exe ROUT 4 2\n";

} // namespace kalix::cmd::test
