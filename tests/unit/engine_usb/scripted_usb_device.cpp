#include "tests/unit/engine_usb/scripted_usb_device.h"

#include <filesystem>
#include <random>
#include <sstream>

namespace engine_usb_test {

namespace {

// Lives in the lower device's extension. SetUp constructs it with placement new and TearDown
// destroys it by hand. `next` is the index of the step the following URB must match.
struct ScriptExtension {
    std::vector<UrbStep> steps;
    size_t next;
};

ScriptExtension* Script(PDEVICE_OBJECT device) {
    return static_cast<ScriptExtension*>(device->DeviceExtension);
}

// Builds failure text from the URB's function and, for the functions Matches checks in detail,
// their fields. Output switches back to decimal for lengths.
std::string Describe(const URB* urb) {
    std::ostringstream text;
    text << "function 0x" << std::hex << urb->UrbHeader.Function;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT: {
        const auto& r = urb->UrbControlVendorClassRequest;
        // `int(...)` makes the UCHAR request print as a number instead of a character.
        text << " request 0x" << int(r.Request) << " value 0x" << r.Value << " index 0x" << r.Index
             << " length " << std::dec << r.TransferBufferLength
             << ((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? " IN" : " OUT");
        break;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        text << " type " << int(urb->UrbControlDescriptorRequest.DescriptorType) << " length " << std::dec
             << urb->UrbControlDescriptorRequest.TransferBufferLength;
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        text << " interface " << int(urb->UrbSelectInterface.Interface.InterfaceNumber) << " alternate "
             << int(urb->UrbSelectInterface.Interface.AlternateSetting);
        break;
    default:
        break;
    }
    return text.str();
}

// Compares the function first, then only the fields that mean something for that function. Any
// other function matches on the function alone.
bool Matches(const UrbStep& step, const URB* urb) {
    if (urb->UrbHeader.Function != step.function) {
        return false;
    }
    switch (step.function) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT: {
        const auto& r = urb->UrbControlVendorClassRequest;
        const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        if (r.Request != step.request || r.Value != step.value || r.Index != step.index ||
            r.TransferBufferLength != step.length || in != step.deviceToHost) {
            return false;
        }
        // OUT data is compared only when the step carries expected bytes, so a step with empty
        // outData accepts any payload of the scripted length.
        if (!in && !step.outData.empty()) {
            const auto* data = static_cast<const uint8_t*>(r.TransferBuffer);
            return data != nullptr &&
                   std::vector<uint8_t>(data, data + r.TransferBufferLength) == step.outData;
        }
        return true;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        // Descriptor steps keep the descriptor type in `request`.
        return urb->UrbControlDescriptorRequest.DescriptorType == step.request &&
               urb->UrbControlDescriptorRequest.TransferBufferLength == step.length;
    case URB_FUNCTION_SELECT_INTERFACE:
        return urb->UrbSelectInterface.Interface.InterfaceNumber == step.value &&
               urb->UrbSelectInterface.Interface.AlternateSetting == step.index;
    case URB_FUNCTION_SELECT_CONFIGURATION:
        // A URB with no descriptor (the null configuration) matches only a step whose value is 0.
        // A URB with a descriptor matches only a nonzero value.
        return (urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr) == (step.value == 0);
    default:
        return true;
    }
}

// Pipes get endpoint addresses that name their interface and place: 0x80 | number << 4 | pipe.
void FillInterface(USBD_INTERFACE_INFORMATION& info) {
    // Each interface number gets its own fake handle, 0x1F00 plus the number.
    info.InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(uintptr_t{0x1F00} + info.InterfaceNumber);
    for (ULONG pipe = 0; pipe < info.NumberOfPipes; ++pipe) {
        USBD_PIPE_INFORMATION& p = info.Pipes[pipe];
        // For example, interface 2, pipe 3 gives 0x80 | 0x20 | 3 = 0xA3. The pipe index stays in
        // the low four bits only while it is below 16.
        p.EndpointAddress = static_cast<UCHAR>(0x80 | (info.InterfaceNumber << 4) | pipe);
        p.PipeType = UsbdPipeTypeInterrupt;
        p.MaximumPacketSize = 64;
        // The pipe handle is derived from the endpoint address, so pipes with different addresses
        // get different handles.
        p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t{0x10000} + p.EndpointAddress);
    }
}

void Reply(const UrbStep& step, URB* urb) {
    // A stall or a vanished device sets the failure status and reports zero bytes transferred.
    // Select requests have no transfer length to clear.
    if (step.answer == Answer::Stall || step.answer == Answer::Gone) {
        urb->UrbHeader.Status =
            step.answer == Answer::Stall ? USBD_STATUS_STALL_PID : USBD_STATUS_DEVICE_GONE;
        const USHORT function = urb->UrbHeader.Function;
        if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
            urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
        } else if (function != URB_FUNCTION_SELECT_INTERFACE &&
                   function != URB_FUNCTION_SELECT_CONFIGURATION) {
            // Every other function is treated as a vendor or class request.
            urb->UrbControlVendorClassRequest.TransferBufferLength = 0;
        }
        return;
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    switch (step.function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& r = urb->UrbControlDescriptorRequest;
        // Copies at most the requested length. For example, an 8-byte reply to an 18-byte request
        // reports TransferBufferLength 8, which is a short transfer.
        const ULONG n = std::min<ULONG>(r.TransferBufferLength, static_cast<ULONG>(step.reply.size()));
        std::memcpy(r.TransferBuffer, step.reply.data(), n);
        r.TransferBufferLength = n;
        break;
    }
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        auto& r = urb->UrbSelectConfiguration;
        // The null configuration gets no handle and no interface data.
        if (r.ConfigurationDescriptor == nullptr) {
            break;
        }
        r.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(uintptr_t{0xC0F1});
        auto* block = &r.Interface;
        // Interface information blocks vary in size and lie end to end, so each next block is
        // found through the current block's Length. The count comes from the descriptor the engine
        // passed in.
        for (ULONG i = 0; i < r.ConfigurationDescriptor->bNumInterfaces; ++i) {
            FillInterface(*block);
            block = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<uint8_t*>(block) +
                                                                  block->Length);
        }
        break;
    }
    case URB_FUNCTION_SELECT_INTERFACE:
        FillInterface(urb->UrbSelectInterface.Interface);
        break;
    default: {
        auto& r = urb->UrbControlVendorClassRequest;
        // OUT requests keep the length they were sent with.
        if (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
            const ULONG n = std::min<ULONG>(r.TransferBufferLength, static_cast<ULONG>(step.reply.size()));
            if (n != 0) {
                std::memcpy(r.TransferBuffer, step.reply.data(), n);
            }
            r.TransferBufferLength = n;
        }
        break;
    }
    }
}

NTSTATUS ScriptDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    URB* urb = static_cast<URB*>(location->Parameters.Others.Argument1);
    EXPECT_EQ(location->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(location->Parameters.DeviceIoControl.IoControlCode, IOCTL_INTERNAL_USB_SUBMIT_URB);
    KxPoolBlockInfo info{};
    // Checks that the engine allocated the URB from its own pool, tagged ENGINE_BUFFER_TAG.
    EXPECT_TRUE(KxPoolQuery(urb, &info) && info.tag == ENGINE_BUFFER_TAG) << "URB not from the engine's pool";

    ScriptExtension* script = Script(device);
    // Function 0xFFFF never matches, and answering with a stall lets the engine carry on so that
    // later mismatches are still reported.
    UrbStep unexpected{"(nothing more expected)", 0xFFFF};
    unexpected.answer = Answer::Stall;
    const UrbStep* step = &unexpected;
    if (script->next < script->steps.size()) {
        // The step is used up even if it fails to match, so later URBs are compared with the steps
        // that follow it.
        step = &script->steps[script->next++];
        if (!Matches(*step, urb)) {
            // `next - 1` is the index of the step just used up.
            ADD_FAILURE() << "URB " << script->next - 1 << " (\"" << step->what << "\") does not match: got "
                          << Describe(urb);
            step = &unexpected;
        }
    } else {
        ADD_FAILURE() << "unexpected URB: " << Describe(urb);
    }
    const UrbStep& chosen = *step;
    Reply(chosen, urb);
    // The IRP status is the URB status translated by KxUsbdStatusToNtStatus, so a stall and a
    // vanished device each reach the engine as an NTSTATUS.
    const NTSTATUS status = KxUsbdStatusToNtStatus(urb->UrbHeader.Status);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    const bool pend = chosen.pend;
    // With pend set, the IRP is marked pending and completed inside this call, yet dispatch
    // returns STATUS_PENDING. The engine must then take the result from the completed IRP, not
    // from the return value.
    if (pend) {
        IoMarkIrpPending(irp);
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return pend ? STATUS_PENDING : status;
}

void ScriptUnload(PDRIVER_OBJECT) {}

NTSTATUS ScriptEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ScriptDispatch;
    driver->DriverUnload = ScriptUnload;
    return STATUS_SUCCESS;
}

const KxDriverModule kScriptModule = {"UsbScript", "USBSCRIPT", ScriptEntry};

// The recorder stands where the streaming engine would: the requests only hand the
// pointer back to these operations.
StreamCalls* CallsOf(STREAM_ENGINE* context) {
    // The context given to the engine is the fixture's StreamCalls, set in SetUp, so this cast
    // gets back the same object.
    return reinterpret_cast<StreamCalls*>(context);
}

void StopStreaming(STREAM_ENGINE* context) {
    auto* calls = CallsOf(context);
    calls->calls.push_back("stop");
    // Stop clears StreamingRunning. Start records the call and fails with STATUS_UNSUCCESSFUL
    // while a firmware update runs, and otherwise sets StreamingRunning.
    calls->device->StreamingRunning = FALSE;
}
void ResetStreamBuffers(STREAM_ENGINE* context) {
    CallsOf(context)->calls.push_back("reset buffers");
}
void ResetStreamState(STREAM_ENGINE* context) {
    CallsOf(context)->calls.push_back("reset state");
}
NTSTATUS StartStreaming(STREAM_ENGINE* context) {
    auto* calls = CallsOf(context);
    calls->calls.push_back("start");
    if (calls->device->FirmwareUpdateRunning) {
        return STATUS_UNSUCCESSFUL;
    }
    calls->device->StreamingRunning = TRUE;
    return STATUS_SUCCESS;
}
BOOLEAN StreamObjectsExist(STREAM_ENGINE* context) {
    // Returns whatever the test stored in streamObjects.
    return CallsOf(context)->streamObjects;
}
NTSTATUS SaveSettings(STREAM_ENGINE* context) {
    CallsOf(context)->calls.push_back("save settings");
    return STATUS_SUCCESS;
}

// Aggregate initialization is positional, so this order must follow the member order of
// USB_STREAM_OPERATIONS.
const USB_STREAM_OPERATIONS kRecordingStreams = {StopStreaming,  ResetStreamBuffers, ResetStreamState,
                                                 StartStreaming, StreamObjectsExist, SaveSettings};

} // namespace

UrbStep VendorIn(std::string what, UCHAR request, USHORT value, USHORT index, std::vector<uint8_t> reply,
                 ULONG length) {
    UrbStep step{std::move(what), URB_FUNCTION_VENDOR_DEVICE, request, value, index};
    // A length of 0 means the reply's size. A larger length than the reply scripts a short packet,
    // such as a one-byte request answered with no bytes.
    step.length = length != 0 ? length : static_cast<ULONG>(reply.size());
    step.reply = std::move(reply);
    step.deviceToHost = true;
    return step;
}

UrbStep VendorOut(std::string what, UCHAR request, USHORT value, USHORT index, std::vector<uint8_t> data) {
    // deviceToHost stays false. With no data, the request must carry zero bytes.
    UrbStep step{std::move(what), URB_FUNCTION_VENDOR_DEVICE, request, value, index};
    step.length = static_cast<ULONG>(data.size());
    step.outData = std::move(data);
    return step;
}

UrbStep DescriptorStep(std::string what, UCHAR type, ULONG length, std::vector<uint8_t> reply) {
    UrbStep step{std::move(what), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, type};
    step.length = length;
    step.reply = std::move(reply);
    return step;
}

UrbStep SelectInterfaceStep(UCHAR number, UCHAR alternate, Answer answer) {
    // The interface number goes in value and the alternate in index, where Matches looks for them.
    UrbStep step{"select interface " + std::to_string(number) + "/" + std::to_string(alternate),
                 URB_FUNCTION_SELECT_INTERFACE, 0, number, alternate};
    step.answer = answer;
    return step;
}

UrbStep SelectConfigurationStep() {
    // Value 1 stands for a real configuration in Matches. NullConfigurationStep uses 0.
    return UrbStep("select configuration", URB_FUNCTION_SELECT_CONFIGURATION, 0, 1);
}

UrbStep NullConfigurationStep() {
    return UrbStep("select the null configuration", URB_FUNCTION_SELECT_CONFIGURATION, 0, 0);
}

UrbStep WithAnswer(UrbStep step, Answer answer) {
    step.answer = answer;
    return step;
}

// Writes a 9-byte configuration header, then for each shape a 9-byte interface descriptor followed
// by one 7-byte endpoint descriptor per endpoint. numInterfaces is written as given, apart from
// the number of shapes, so shapes can list alternate settings. One shape with one endpoint gives 9
// + 9 + 7 = 25 bytes.
std::vector<uint8_t> ConfigurationBytes(const std::vector<InterfaceShape>& interfaces, UCHAR numInterfaces) {
    // Header fields in USB order: length, type, two bytes of total length filled in later,
    // interface count, configuration value 1, no string, attributes 0x80 and power 50.
    std::vector<uint8_t> bytes = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, numInterfaces, 1, 0, 0x80, 50};
    for (const InterfaceShape& shape : interfaces) {
        const uint8_t interfaceBytes[9] = {
            9, USB_INTERFACE_DESCRIPTOR_TYPE, shape.number, shape.alternate, shape.endpoints, 0xFF, 0, 0, 0};
        bytes.insert(bytes.end(), interfaceBytes, interfaceBytes + 9);
        for (UCHAR e = 0; e < shape.endpoints; ++e) {
            const uint8_t endpoint[7] = {
                7, USB_ENDPOINT_DESCRIPTOR_TYPE, static_cast<uint8_t>(0x81 + e), 3, 64, 0, 1};
            bytes.insert(bytes.end(), endpoint, endpoint + 7);
        }
    }
    // wTotalLength is written low byte first.
    bytes[2] = static_cast<uint8_t>(bytes.size());
    bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
    return bytes;
}

void UsbScriptTest::SetUp() {
    std::random_device random;
    // A random suffix gives each run its own state folder under the temp directory.
    folder_ =
        (std::filesystem::temp_directory_path() / ("kx-engine-usb-" + std::to_string(random()))).string();
    std::filesystem::create_directories(folder_);
    KxKernelConfig config;
    config.stateFolder = folder_;
    config.clock = KxClockKind::Virtual;
    std::string error;
    ASSERT_EQ(KxKernelStart(config, error), STATUS_SUCCESS) << error;
    ASSERT_EQ(KxLoadDriver(&kScriptModule, &driver_), STATUS_SUCCESS);
    ASSERT_EQ(
        IoCreateDevice(driver_, sizeof(ScriptExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_),
        STATUS_SUCCESS);
    // The extension is raw memory, so placement new constructs the script's vector. TearDown calls
    // the destructor explicitly before deleting the device.
    new (lower_->DeviceExtension) ScriptExtension{};
    // Clears DO_DEVICE_INITIALIZING, as a driver does once the device it created is ready.
    lower_->Flags &= ~DO_DEVICE_INITIALIZING;

    device_.LowerDevice = lower_;
    device_.PoolType = NonPagedPoolNx;
    device_.Settings = &settings_;
    device_.Status = &status_;
    device_.Streams = &kRecordingStreams;
    device_.StreamContext = reinterpret_cast<STREAM_ENGINE*>(&streams_);
    streams_.device = &device_;
    settings_.sampleRate = 48000;
    status_.sampleRate = 48000;
}

void UsbScriptTest::TearDown() {
    if (lower_ != nullptr) {
        // UsbCallSync refuses requests while either flag is set, so both are cleared first to let
        // the release reach the device.
        device_.StreamingRunning = FALSE;
        device_.FirmwareUpdateRunning = FALSE;
        if (device_.ConfigurationHandle != nullptr) {
            // A selected configuration is released with a null select-configuration request, so
            // that step is scripted here.
            Expect({NullConfigurationStep()});
        }
        UsbReleaseConfiguration(&device_);
        ExpectScriptDone();
        Script(lower_)->~ScriptExtension();
        IoDeleteDevice(lower_);
    }
    if (driver_ != nullptr) {
        EXPECT_EQ(KxUnloadDriver(driver_, nullptr), STATUS_SUCCESS);
    }
    EXPECT_EQ(KxPoolOutstanding(ENGINE_BUFFER_TAG), 0u) << "engine buffers left";
    // KxKernelShutdown returns how many pool blocks are still allocated.
    EXPECT_EQ(KxKernelShutdown(), 0u) << "pool blocks left at shutdown";
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void UsbScriptTest::Expect(std::vector<UrbStep> steps) {
    ScriptExtension* script = Script(lower_);
    // New steps go after any earlier steps not yet used.
    for (UrbStep& step : steps) {
        script->steps.push_back(std::move(step));
    }
}

void UsbScriptTest::ExpectScriptDone() {
    ScriptExtension* script = Script(lower_);
    // On failure, the message names the first step that never arrived.
    EXPECT_EQ(script->next, script->steps.size())
        << "next expected URB never came: \""
        << (script->next < script->steps.size() ? script->steps[script->next].what : std::string()) << "\"";
}

void UsbScriptTest::Configure(const std::vector<uint8_t>& configuration) {
    // The device descriptor is 18 bytes with only its length and type set.
    std::vector<uint8_t> deviceDescriptor(18, 0);
    deviceDescriptor[0] = 18;
    deviceDescriptor[1] = USB_DEVICE_DESCRIPTOR_TYPE;
    // The header is read at 9 bytes and the whole configuration at its full size; each is answered
    // with the same bytes, and the first 9 serve as the header.
    Expect({DescriptorStep("device descriptor", USB_DEVICE_DESCRIPTOR_TYPE, 18, deviceDescriptor),
            DescriptorStep("configuration header", USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, configuration),
            DescriptorStep("configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE,
                           static_cast<ULONG>(configuration.size()), configuration),
            SelectConfigurationStep()});
    ASSERT_EQ(UsbReadDescriptors(&device_), STATUS_SUCCESS);
    ASSERT_EQ(UsbSelectConfiguration(&device_), STATUS_SUCCESS);
    ExpectScriptDone();
}

} // namespace engine_usb_test
