/*
 * Builds each panel test's world: SetUp boots a simulated machine with DeviceCount devices in a
 * fresh state folder, installs the embedded transport wrapped in a CountingTransport as the kernel
 * transport, puts the timers on a virtual clock and registers artwork and resources. TearDown
 * undoes these in reverse, shutting the panel down first and requiring the machine to report no
 * pool blocks left. The helpers drive the panel through its own message queue (Pump, Advance),
 * reach the device through a fresh DeviceLink on each call, step OUT transfers until volume frames
 * land, and read or write the panel's profile values.
 */
#include "tests/machine/panel/panel_fixture.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "devctl/device_link.h"
#include "panel/panel_identifiers.h"
#include "panel/panel_resources.h"
#include "panelkit/artwork.h"
#include "panelkit/kit.h"
#include "platform/gui/resources.h"
#include "platform/gui/screen.h"
#include "platform/nt/ntstatus.h"
#include "platform/win32/win_device_io.h"
#include "platform/wire/state_folder.h"
#include "shared/control_request.h"
#include "shared/device_interface.h"
#include "tests/machine/support/machine_test_setup.h"

namespace kalix::panel::test {

namespace {

// More OUT transfers than eight volume frames need at two codec bytes per packet.
constexpr int kMaxOutSteps = 4000;

// Copies through memcpy, so the offset need not be aligned; the value is read in native byte
// order.
uint32_t U32At(const void* block, std::size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(block) + offset, sizeof value);
    return value;
}

} // namespace

// Passes everything on and counts the control requests by group and command.
class CountingTransport final : public KxKernelTransport {
public:
    // Keeps only a reference, so the inner transport must outlive this object; TearDown resets
    // counting_ before transport_ for that reason.
    explicit CountingTransport(KxKernelTransport& inner) : inner_(inner) {}

    // Only one pair fails at a time, and a new call replaces the one before.
    void Fail(uint32_t group, uint32_t command) {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_ = {group, command};
    }
    // operator[] adds a zero entry for a pair never seen, so unseen requests count as 0.
    uint32_t Count(uint32_t group, uint32_t command) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[{group, command}];
    }

    // Every call but DeviceControl goes straight to the inner transport.
    NTSTATUS OpenDevice(std::u16string_view path, ACCESS_MASK access, ULONG share, HANDLE* file) override {
        return inner_.OpenDevice(path, access, share, file);
    }
    NTSTATUS DeviceControl(HANDLE file, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, ULONG_PTR* information) override {
        // Only inputs of at least 16 bytes are read as control requests, with the group at offset
        // 0 and the command at offset 8. A failing request is still counted, and it returns
        // STATUS_UNSUCCESSFUL with information 0 without calling the inner transport.
        if (input != nullptr && inputLength >= 16) {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::pair<uint32_t, uint32_t> request{U32At(input, 0), U32At(input, 8)};
            ++counts_[request];
            if (request == failing_) {
                *information = 0;
                return STATUS_UNSUCCESSFUL;
            }
        }
        return inner_.DeviceControl(file, code, input, inputLength, output, outputLength, information);
    }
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
    std::mutex mutex_;
    // Request counts keyed by group and command, under mutex_.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> counts_;
    std::pair<uint32_t, uint32_t> failing_{0, 0};
};

// The state folder is set before the machine boots from it, and the counting transport is
// installed before any panel starts, so every request of the test passes through it.
void PanelMachineTest::SetUp() {
    folder_ = machine_test::MakeStateFolder("panel");
    ASSERT_FALSE(folder_.empty());
    KxSetStateFolder(folder_);
    std::string error;
    machine_ = host::Machine::Boot(machine_test::SteppedMachineConfig(folder_, DeviceCount()), error);
    ASSERT_NE(machine_, nullptr) << error;
    transport_ = std::make_unique<host::EmbeddedTransportScope>(nullptr, "Kalix16Pan");
    counting_ = std::make_shared<CountingTransport>(transport_->Transport());
    KxSetKernelTransport(counting_);
    clock_ = std::make_unique<KxVirtualTickSource>(1000);
    // Clears earlier modal records and scripts, so seenModals_ starting at 0 matches the record
    // list.
    gui::ResetModalScript();
    ASSERT_GT(panelkit::RegisterArtwork(KALIX_ARTWORK_DIR), 0) << KALIX_ARTWORK_DIR;
    ASSERT_TRUE(AddPanelResources());
}

// The panel shuts down and its last messages run while the transport and machine still exist;
// counting_ goes before transport_ because it refers to it.
void PanelMachineTest::TearDown() {
    if (application_ != nullptr) {
        application_->Shutdown();
        Pump();
        application_.reset();
    }
    panelkit::Unregister();
    gui::ClearResources();
    gui::ResetModalScript();
    clock_.reset();
    counting_.reset();
    transport_.reset();
    if (machine_ != nullptr) {
        EXPECT_EQ(machine_->Shutdown(), 0u) << "pool blocks left at shutdown";
    }
    KxSetStateFolder("");
    machine_test::RemoveStateFolder(folder_);
}

// Pumps once after Start so the messages the panel posts while starting have run before the test
// looks at it.
bool PanelMachineTest::StartPanel(std::vector<std::u16string> arguments) {
    PanelOptions options;
    options.arguments = std::move(arguments);
    options.toolFolder = folder_; // no kalix16 program there
    application_ = std::make_unique<PanelApplication>(std::move(options));
    if (!application_->Start()) {
        application_.reset();
        return false;
    }
    Pump();
    return true;
}

// WM_QUIT is noted but the queue is still drained. The dialog handle is looked up for each message
// because the dialog may not exist yet or any more.
bool PanelMachineTest::Pump() {
    bool quit = false;
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            quit = true;
            continue;
        }
        const HWND dialog = application_ != nullptr && application_->Dialog() != nullptr
                                ? application_->Dialog()->Handle()
                                : nullptr;
        if (dialog != nullptr && IsDialogMessageW(dialog, &message)) {
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return quit;
}

// Timers on the virtual clock fire only here, so a test sees no timer work until it calls this.
void PanelMachineTest::Advance(unsigned ms) {
    clock_->Advance(ms);
    Pump();
}

// A 160-unit buffer, so a longer title would come back cut to 159 characters.
std::u16string PanelMachineTest::Title() {
    WCHAR text[160] = {};
    GetWindowTextW(Dialog().Handle(), text, 160);
    return text;
}

// For an id that is not in the menu, GetMenuState returns its error value, which the start test
// checks for the removed buffer items.
UINT PanelMachineTest::MenuState(WORD command) {
    return GetMenuState(GetMenu(Dialog().Handle()), command, MF_BYCOMMAND);
}

// Walks only the records added since the last call and keeps the message boxes, but moves the mark
// past file dialogs too, so each record is seen once.
std::vector<gui::ModalRecord> PanelMachineTest::TakeMessageBoxes() {
    const std::vector<gui::ModalRecord> all = gui::ModalRecords();
    std::vector<gui::ModalRecord> boxes;
    for (std::size_t i = seenModals_; i < all.size(); ++i) {
        if (all[i].kind == gui::ModalKind::MessageBox) {
            boxes.push_back(all[i]);
        }
    }
    seenModals_ = all.size();
    return boxes;
}

// Uses EXPECT rather than ASSERT, so when the link fails the caller gets the zeroed record instead
// of the test stopping here.
SettingsRecord PanelMachineTest::DeviceSettings() {
    DeviceLink link;
    SettingsRecord record{};
    EXPECT_EQ(link.Open(kDeviceInterfaceClass, kInterfaceVersionMajor, kInterfaceVersionMinor), 1);
    link.Select(0);
    EXPECT_TRUE(link.GetSettings(&record));
    link.CloseAll();
    return record;
}

// Goes through its own link, so the change reaches the device without the panel's knowledge.
void PanelMachineTest::ApplyToDevice(const SettingsRecord& record) {
    DeviceLink link;
    ASSERT_EQ(link.Open(kDeviceInterfaceClass, kInterfaceVersionMajor, kInterfaceVersionMinor), 1);
    link.Select(0);
    EXPECT_TRUE(link.ApplySettings(&record));
    link.CloseAll();
}

uint32_t PanelMachineTest::VolumeFramesApplied() {
    return machine_->Device(0).Device().Lock().codec.FramesApplied();
}

// Stops once the target is reached or after kMaxOutSteps steps, and requires the count to equal
// the target exactly, so overshooting fails too. At start with eight ports, 0 applied gives a
// target of 8.
void PanelMachineTest::DeliverVolumeFrames(uint32_t frames) {
    const uint32_t target = VolumeFramesApplied() + frames;
    for (int step = 0; step < kMaxOutSteps && VolumeFramesApplied() < target; ++step) {
        machine_->Device(0).StepOut();
    }
    ASSERT_EQ(VolumeFramesApplied(), target) << "the volume frames did not reach the device";
}

uint8_t PanelMachineTest::DeviceGain(unsigned port) {
    return machine_->Device(0).Device().Lock().registers.OutputGain(port);
}

// Sends SetChannelsActiveMask with mask 0x1 and the switch straight on the link's first handle,
// the same buffer serving as input and output.
void PanelMachineTest::SetAsioStreaming(bool on) {
    DeviceLink link;
    ASSERT_EQ(link.Open(kDeviceInterfaceClass, kInterfaceVersionMajor, kInterfaceVersionMinor), 1);
    link.Select(0);
    ControlRequestBlock block = NewControlRequest(StreamingCommand::SetChannelsActiveMask);
    block.Set(control_request::kChannelMask, 0x1u);
    block.Set(control_request::kSwitch, on ? 1u : 0u);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(link.handles[0], kControlRequestCode, block.bytes, sizeof block.bytes,
                                block.bytes, sizeof block.bytes, &returned, nullptr));
    link.CloseAll();
}

uint32_t PanelMachineTest::RequestsSent(uint32_t group, uint32_t command) {
    return counting_->Count(group, command);
}

void PanelMachineTest::FailRequests(uint32_t group, uint32_t command) {
    counting_->Fail(group, command);
}

// Reads the same section the panel writes, and succeeds only if a value of the record's size is
// there.
bool PanelMachineTest::ReadConfig(PanelConfigRecord& record) {
    return Profile(kCompany, kApplicationName, kProfileSection)
        .ReadBinary(kConfigValue, &record, sizeof record);
}

bool PanelMachineTest::ReadMixer(SettingsRecord& record) {
    return Profile(kCompany, kApplicationName, kProfileSection)
        .ReadBinary(kMixerValue, &record, sizeof record);
}

// Returns -1 when the value is absent, which the start test reads as "never written".
int PanelMachineTest::ReadLoadDefault() {
    return Profile(kCompany, kApplicationName, kProfileSection).ReadInt(kLoadDefaultValue, -1);
}

void PanelMachineTest::WriteProfile(LPCWSTR entry, const void* data, std::size_t size) {
    ASSERT_TRUE(Profile(kCompany, kApplicationName, kProfileSection).WriteBinary(entry, data, size));
}

// UpdateWindow and Pump run any pending paint before the capture; the artifacts folder is created
// if it is missing.
void PanelMachineTest::Screenshot(HWND window, const std::string& name) {
    UpdateWindow(window);
    Pump();
    const std::string folder = KALIX_GUI_ARTIFACTS;
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(gui::SaveWindowPng(window, folder + "/" + name + ".png")) << name;
}

} // namespace kalix::panel::test
