// The panel's main window: a fixed-size dialog with the channel-strip page, the rate
// label, the eight output-mode buttons and a menu bar with every configuration
// command. It owns the panel's configuration record and its copy of the device's
// settings record (both kept in the profile), follows the device through the device
// listener, and keeps the tray icon and the two LinkWEAVE routing windows.
//
// Everything runs on the thread that owns the dialog.
#pragma once

#include "devctl/device_link.h"
#include "devctl/qel_controller.h"
#include "panel/app_framework.h"
#include "panel/panel_page.h"
#include "panel/system_tray.h"
#include "shared/panel_config_record.h"
#include "shared/settings_record.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kalix::panel {

struct PanelOptions {
    // The program's arguments after its name.
    std::vector<std::u16string> arguments;
    // Opened from the about box.
    std::u16string supportUrl = u"https://www.qel-audio.com/support";
    // Where "Windows Audio Settings" looks for the kalix16 program; empty: beside this one.
    std::string toolFolder;
};

class PanelDialog final : public Dialog {
public:
    PanelDialog(const Profile& profile, PanelOptions options);
    ~PanelDialog() override;

    bool CreateMain();

    // ---- Operations the pages, the message window and the device events use ----
    void ApplyOutputGains(const PanelConfigRecord& record, unsigned delayMs);
    void RefreshDeviceState(PanelConfigRecord& record);
    void BroadcastConfig(const PanelConfigRecord& record);
    bool SaveToRegistry();
    void UpdateRoutingIndicators();
    void ApplyExternalSettings(const SettingsRecord& record);
    void ApplyWholeRecord(const SettingsRecord& record, SettingsRecord& device);
    void OnDeviceEvent(DeviceLink* link, int event);
    // Keeps a copy of a handed-over record and applies it from a posted message, so the
    // sender is answered at once.
    void QueueHandOver(const SettingsRecord& record);

    // ---- What tests look at ----
    bool HasDevice() const { return link_ != nullptr; }
    const PanelConfigRecord& StoredConfig() const { return config_; }
    const SettingsRecord& SettingsCopy() const { return settings_; }
    ChannelPage& Page() { return *page_; }
    SystemTray& Tray() { return tray_; }
    HWND RoutingWindow() const { return routingWindow_; }
    HWND OutputWindow() const { return outputWindow_; }
    bool RoutingHighlighted() const { return routingHighlight_; }
    bool ModeButtonChecked(int index) const { return modeChecked_[static_cast<std::size_t>(index)]; }
    HWND RateLabel() const { return rateLabel_; }

protected:
    BOOL OnInitDialog() override;
    std::optional<INT_PTR> OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    static void DeviceEventThunk(void* context, DeviceLink* link, int event);
    bool OnCommand(WORD id);
    void OnTimer(UINT_PTR id);
    void CheckDefaultSwitch();
    void SetTitle(const char* format);
    void ShowModeButtons(bool show);
    void SetModeButton(int index, bool checked);
    void OnModeButton(WORD id);
    void OnRateItem(uint32_t rate);
    void OnUsbBufferItem(uint32_t buffers);
    bool OnLatencyItem(uint32_t latency);
    void OnFactoryDefault();
    void OnSaveAs();
    void OnLoadFromFile();
    void OnOutputChannels();
    void OnDeviceRouting();
    void OnRoutingEdited(bool matrix);
    void OnAbout();
    void OnWindowsAudioSettings();
    void OnArrival(DeviceLink* link);
    void OnRemoval(DeviceLink* link);
    void BuildDefaults(PanelConfigRecord& config);
    bool WriteGain(uint32_t channel, uint32_t gain);
    bool ChooseFile(bool save, std::u16string& path);
    void MeasureTitle(MEASUREITEMSTRUCT& measure);
    void DrawTitle(const DRAWITEMSTRUCT& draw);
    void DrawModeButton(const DRAWITEMSTRUCT& draw);
    void Paint();

    const Profile& profile_;
    PanelOptions options_;
    DeviceLink* link_ = nullptr;
    PanelConfigRecord config_;
    SettingsRecord settings_{};
    uint64_t statusAddress_ = 0;
    uint64_t statusMapping_ = 0;
    Levels levels_{};
    MeterMemory meterMemory_;
    QELController controller_;
    PageContainer pages_;
    ChannelPage* page_ = nullptr;
    HWND rateLabel_ = nullptr;
    std::array<HWND, 8> modeButtons_{};
    std::array<bool, 8> modeChecked_{};
    HWND routingWindow_ = nullptr;
    HWND outputWindow_ = nullptr;
    SystemTray tray_;
    bool alwaysOnTop_ = false;
    bool routingHighlight_ = false;
    HBRUSH greyBrush_ = nullptr;
    HFONT boldFont_ = nullptr;
    HFONT menuFont_ = nullptr;
    HICON icon_ = nullptr;
    std::u16string lastFolder_;
    std::u16string titleText_;
    std::deque<SettingsRecord> handOvers_;
};

} // namespace kalix::panel
