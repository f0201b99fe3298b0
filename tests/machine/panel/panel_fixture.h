// Kalix16Pan run in-process on the headless window system against an embedded machine:
// Kalix16Drv on simulated Kalix16s (stepped pacing), the embedded transport installed,
// the window timers on a virtual clock (they fire only when a test advances it), the
// panel's pictures and resources registered.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/embedded_transport.h"
#include "host/machine.h"
#include "panel/panel_application.h"
#include "platform/gui/modal_script.h"
#include "platform/win32/kernel_transport.h"
#include "platform/win32/tick_source.h"
#include "shared/panel_config_record.h"
#include "shared/settings_record.h"

namespace kalix::panel::test {

class PanelMachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual int DeviceCount() const { return 1; }

    // Starts the panel with these arguments; false when it did not start.
    bool StartPanel(std::vector<std::u16string> arguments = {});
    PanelDialog& Dialog() { return *application_->Dialog(); }
    // Runs every message that is waiting (through the dialog's keyboard handling, as the
    // panel's loop does); true when the panel asked to quit.
    bool Pump();
    // Moves the virtual clock and runs what fell due.
    void Advance(unsigned ms);
    std::u16string Title();
    bool Visible() { return IsWindowVisible(Dialog().Handle()) != FALSE; }
    UINT MenuState(WORD command);
    // Message boxes shown since the last call.
    std::vector<gui::ModalRecord> TakeMessageBoxes();

    // ---- The device ----
    SettingsRecord DeviceSettings();
    void ApplyToDevice(const SettingsRecord& record);
    // Completes OUT transfers until the simulated device has applied `frames` more
    // volume frames than when the step began.
    void DeliverVolumeFrames(uint32_t frames);
    uint32_t VolumeFramesApplied();
    uint8_t DeviceGain(unsigned port);
    // ASIO channel 0 switched on (or off), as a streaming ASIO host does.
    void SetAsioStreaming(bool on);
    // Control requests of group/command sent so far by any program of the test.
    uint32_t RequestsSent(uint32_t group, uint32_t command);
    // From now on requests of group/command fail without reaching the driver.
    void FailRequests(uint32_t group, uint32_t command);
    // The panel's profile values.
    bool ReadConfig(PanelConfigRecord& record);
    bool ReadMixer(SettingsRecord& record);
    int ReadLoadDefault();
    void WriteProfile(LPCWSTR entry, const void* data, std::size_t size);
    void Screenshot(HWND window, const std::string& name);
    std::string File(const std::string& name) const { return folder_ + "/" + name; }

    std::string folder_;
    std::unique_ptr<host::Machine> machine_;
    std::unique_ptr<host::EmbeddedTransportScope> transport_;
    std::unique_ptr<KxVirtualTickSource> clock_;
    std::unique_ptr<PanelApplication> application_;
    std::shared_ptr<class CountingTransport> counting_;
    std::size_t seenModals_ = 0;
};

} // namespace kalix::panel::test
