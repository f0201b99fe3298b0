// The main dialog with the device: output gains, the state shown in the menu and the
// label, the records kept in the profile, the routing windows' edits, and the device's
// arrival and removal.
#include "panel/main_dialog.h"

#include "devctl/controller_model.h"
#include "devctl/device_listener.h"
#include "panel/panel_identifiers.h"
#include "panel/panel_records.h"
#include "panel/settings_lock.h"
#include "panelkit/routing_windows.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kalix::panel {

namespace {

// True when channel c has the same gain and the same mute in both records.
bool SameChannel(const PanelConfigRecord& a, const PanelConfigRecord& b, uint32_t c) {
    return a.outputGain[c] == b.outputGain[c] && a.outputMute[c] == b.outputMute[c];
}

// Checks only the item at first + chosen among count consecutive command ids and unchecks the
// rest; for example first 32776, count 4 and chosen 1 checks 32777. nullopt unchecks all of them.
void CheckOnly(HMENU menu, WORD first, std::size_t count, std::optional<std::size_t> chosen) {
    for (std::size_t i = 0; i < count; ++i) {
        CheckMenuItem(menu, static_cast<UINT>(first + i),
                      MF_BYCOMMAND | (chosen.has_value() && *chosen == i ? MF_CHECKED : MF_UNCHECKED));
    }
}

// Position of value in the table, comparing as int32_t; nullopt when absent, which leaves every
// item of that menu group unchecked.
template <std::size_t N> std::optional<std::size_t> IndexOf(const uint32_t (&values)[N], int32_t value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<int32_t>(values[i]) == value) {
            return i;
        }
    }
    return std::nullopt;
}

// The identity map feeds output c from source c; any other source counts as moved.
bool RoutingMoved(const SettingsRecord& record) {
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        if (record.outputSource[c] != static_cast<int32_t>(c)) {
            return true;
        }
    }
    return false;
}

// True when any matrix entry has sending or receiving enabled.
bool MatrixUsed(const SettingsRecord& record) {
    for (const LinkWeaveEntry& entry : record.linkWeave) {
        if (entry.sendEnable != 0 || entry.receiveEnable != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

bool PanelDialog::WriteGain(uint32_t channel, uint32_t gain) {
    return controller_.setOutVolume(channel, gain) != FALSE;
}

// Two passes over the eight channels, with pair = c / 2 (channels 0 and 1 are pair 0, 6 and 7 are
// pair 3). The first pass writes every channel whose pair changed mode; the second writes channels
// of unchanged pairs whose gain or mute changed. A gain CodecGain rejects is skipped. config_
// takes the record's arrays and the profile is saved even when a write failed.
void PanelDialog::ApplyOutputGains(const PanelConfigRecord& record, unsigned delayMs) {
    if (link_ == nullptr) {
        return;
    }
    const auto wait = [delayMs] {
        if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
    };
    // First the channels whose pair changed mode, then those whose gain or mute changed.
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        // For example, if record.outputMode[1] is 1 and config_ holds 0, channels 2 and 3 are
        // written here whether or not their gains changed.
        const uint32_t pair = c / 2;
        if (record.outputMode[pair] == config_.outputMode[pair]) {
            continue;
        }
        const std::optional<uint32_t> gain =
            CodecGain(record.outputMode[pair], record.outputGain[c], record.outputMute[c]);
        if (!gain.has_value()) {
            continue;
        }
        if (record.outputMode[pair] == 0) {
            wait();
        }
        if (!WriteGain(c, *gain)) {
            MessageBoxW(Handle(), kGainWriteFailed, kApplicationName, MB_ICONSTOP);
        }
    }
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        const uint32_t pair = c / 2;
        if (record.outputMode[pair] != config_.outputMode[pair] || SameChannel(record, config_, c)) {
            continue;
        }
        const std::optional<uint32_t> gain =
            CodecGain(record.outputMode[pair], record.outputGain[c], record.outputMute[c]);
        if (!gain.has_value()) {
            continue;
        }
        if (record.outputMode[pair] == 0) {
            wait();
        }
        if (!WriteGain(c, *gain)) {
            MessageBoxW(Handle(), record.outputMode[pair] == 0 ? kGainRewriteFailed : kGainWriteFailed,
                        kApplicationName, MB_ICONSTOP);
        }
    }
    std::memcpy(config_.outputGain, record.outputGain, sizeof config_.outputGain);
    std::memcpy(config_.outputMute, record.outputMute, sizeof config_.outputMute);
    std::memcpy(config_.pairLink, record.pairLink, sizeof config_.pairLink);
    std::memcpy(config_.outputMode, record.outputMode, sizeof config_.outputMode);
    SaveToRegistry();
}

void PanelDialog::RefreshDeviceState(PanelConfigRecord& record) {
    // The rate stored before this refresh, kept so the profile is rewritten only when the device
    // reports a different one.
    const int32_t storedRate = config_.sampleRate;
    if (link_ != nullptr) {
        uint32_t rate = 0;
        if (GetSampleRate(*link_, rate)) {
            record.sampleRate = static_cast<int32_t>(rate);
        }
        const uint32_t latency = link_->GetLatency();
        // A latency outside 32..2048 leaves record.latency as it was.
        if (latency >= 32 && latency <= 2048) {
            record.latency = static_cast<int32_t>(latency);
        }
        record.usbBuffer = static_cast<int32_t>(GetIrpBuffers(*link_));
    }
    if (rateLabel_ != nullptr) {
        if (link_ != nullptr) {
            // Decimal digits of the rate followed by " Hz", so 48000 gives "48000 Hz".
            const std::u16string text = std::u16string(u"") + [&] {
                std::u16string digits;
                for (char c : std::to_string(record.sampleRate)) {
                    digits.push_back(static_cast<char16_t>(c));
                }
                return digits;
            }() + u" Hz";
            SetWindowTextW(rateLabel_, text.c_str());
        } else {
            SetWindowTextW(rateLabel_, kNoRateText);
        }
    }
    HMENU menu = GetMenu(Handle());
    const bool device = link_ != nullptr;
    CheckOnly(menu, kFirstRateCommand, std::size(kPanelRates),
              device ? IndexOf(kPanelRates, record.sampleRate) : std::nullopt);
    CheckOnly(menu, kFirstLatencyCommand, std::size(kPanelLatencies),
              device ? IndexOf(kPanelLatencies, record.latency) : std::nullopt);
    // Only the first three buffer items are considered, the ones left in the menu.
    CheckOnly(menu, kFirstUsbBufferCommand, kOfferedUsbBufferCommands,
              device ? IndexOf(kPanelUsbBuffers, record.usbBuffer) : std::nullopt);
    if (device && record.sampleRate != storedRate) {
        SaveToRegistry();
    }
}

// Each page gets the same copy. Pair p's buttons are 2p and 2p + 1: mode 1 selects 2p + 1, and any
// other value, -1 included, selects 2p.
void PanelDialog::BroadcastConfig(const PanelConfigRecord& record) {
    const PanelConfigRecord copy = record;
    pages_.ForEach([&copy](PanelPage& each) { each.ApplyConfig(copy); });
    for (uint32_t pair = 0; pair < kOutputPairCount; ++pair) {
        const int balanced = static_cast<int>(pair * 2);
        SetModeButton(balanced, false);
        SetModeButton(balanced + 1, false);
        SetModeButton(record.outputMode[pair] == 1 ? balanced + 1 : balanced, true);
    }
}

// Both values are stored as the raw bytes of config_ and settings_; the second write is tried even
// when the first fails, and the result is true only when both succeed.
bool PanelDialog::SaveToRegistry() {
    const bool config = profile_.WriteBinary(kConfigValue, &config_, sizeof config_);
    const bool mixer = profile_.WriteBinary(kMixerValue, &settings_, sizeof settings_);
    return config && mixer;
}

void PanelDialog::UpdateRoutingIndicators() {
    HMENU menu = GetMenu(Handle());
    // Both checks and the highlight are cleared first, so with no device or an unreadable record
    // they stay off.
    routingHighlight_ = false;
    CheckMenuItem(menu, kDeviceRoutingCommand, MF_BYCOMMAND | MF_UNCHECKED);
    CheckMenuItem(menu, kOutputChannelsCommand, MF_BYCOMMAND | MF_UNCHECKED);
    SettingsRecord device{};
    if (link_ != nullptr && link_->GetSettings(&device)) {
        if (RoutingMoved(device)) {
            CheckMenuItem(menu, kOutputChannelsCommand, MF_BYCOMMAND | MF_CHECKED);
            routingHighlight_ = true;
        }
        if (MatrixUsed(device)) {
            CheckMenuItem(menu, kDeviceRoutingCommand, MF_BYCOMMAND | MF_CHECKED);
            routingHighlight_ = true;
        }
    }
    // Menu checks alone do not repaint the bar.
    DrawMenuBar(Handle());
}

void PanelDialog::OnModeButton(WORD id) {
    // For example, id 16421 gives index 5, pair 2 and mode 1 (5 % 2).
    const int index = id - kFirstModeButtonId;
    const int pair = index / 2;
    SetModeButton(pair * 2, false);
    SetModeButton(pair * 2 + 1, false);
    SetModeButton(index, true);
    PanelConfigRecord copy = config_;
    copy.outputMode[pair] = index % 2;
    // With no device only the buttons change; config_ keeps the old mode.
    if (link_ != nullptr) {
        ApplyOutputGains(copy, 0);
        BroadcastConfig(copy);
    }
}

void PanelDialog::OnDeviceRouting() {
    if (routingWindow_ != nullptr) {
        ShowWindow(routingWindow_, SW_SHOW);
    }
    UpdateRoutingIndicators();
}

void PanelDialog::OnOutputChannels() {
    SettingsRecord device{};
    if (link_ != nullptr && link_->GetSettings(&device)) {
        RepairOutputMap(device);
        // settings_ takes the device's map after repair, and the window is shown only when the
        // record could be read.
        std::memcpy(settings_.outputSource, device.outputSource, sizeof settings_.outputSource);
        if (outputWindow_ != nullptr) {
            ShowWindow(outputWindow_, SW_SHOW);
        }
    }
    UpdateRoutingIndicators();
}

void PanelDialog::OnRoutingEdited(bool matrix) {
    if (link_ == nullptr) {
        return; // the edits wait in the copy for the next arrival
    }
    if (!matrix) {
        RepairOutputMap(settings_);
    }
    // The lock covers read, merge and apply, so only the edited part replaces the device's record
    // and its other fields stay as the device holds them.
    const std::unique_ptr<KxStationMutex> lock = HoldSettingsRecord();
    if (lock == nullptr) {
        MessageBoxW(Handle(), kRecordBusy, kApplicationName, MB_ICONSTOP);
        return;
    }
    SettingsRecord device{};
    if (!link_->GetSettings(&device)) {
        return;
    }
    if (matrix) {
        std::memcpy(device.linkWeave, settings_.linkWeave, sizeof device.linkWeave);
    } else {
        std::memcpy(device.outputSource, settings_.outputSource, sizeof device.outputSource);
    }
    link_->ApplySettings(&device);
    UpdateRoutingIndicators();
}

void PanelDialog::OnDeviceEvent(DeviceLink* link, int event) {
    // An arrival counts only when no link is held yet; a removal passes its link, which may be
    // null.
    if (event == kDevicePresent && link_ == nullptr && link != nullptr) {
        OnArrival(link);
    } else if (event == kDeviceGone) {
        OnRemoval(link);
    }
    const bool shown = link_ != nullptr;
    // After either event, the pages' controls are shown exactly when a link is held.
    pages_.ForEach([shown](PanelPage& each) { each.ShowControlsAgain(shown); });
}

void PanelDialog::OnArrival(DeviceLink* link) {
    // The reference taken here is released either on the failed open below or in OnRemoval.
    link->AddRef();
    link_ = link;
    SetTitle(kArrivingTitle);
    pages_.ForEach([](PanelPage& each) { each.ShowControlsAgain(false); });
    if (!link->EnsureOpen()) {
        // Holding a link that cannot be opened would leave empty controls until the next
        // removal; letting it go keeps "No Device" and lets the next arrival try again.
        link->CloseAll();
        link->Release();
        link_ = nullptr;
        SetTitle(kNoDeviceTitle);
        return;
    }
    link->Select(0);
    // A failed mapping leaves zeros, which tells OnRemoval not to unmap.
    if (!link->MapStatusBlockB(1, statusAddress_, statusMapping_)) {
        statusAddress_ = 0;
        statusMapping_ = 0;
    }
    controller_.SetSink(SendToDeviceLink, link);
    // config_ is marked unread until this arrival stores real values in it.
    config_ = UnreadPanelConfig();

    CheckDefaultSwitch();
    PanelConfigRecord config{};
    const bool configRead = profile_.ReadBinary(kConfigValue, &config, sizeof config);
    const bool mixerRead = profile_.ReadBinary(kMixerValue, &settings_, sizeof settings_);
    const int loadDefault = profile_.ReadInt(kLoadDefaultValue, 0);
    // A missing value or the load-default flag set to 1 gives factory defaults; the flag is reset
    // to 0 so this happens only once.
    if (!configRead || !mixerRead || loadDefault == 1) {
        if (loadDefault == 1) {
            profile_.WriteInt(kLoadDefaultValue, 0);
        }
        BuildDefaults(config);
        SaveToRegistry();
        OnFactoryDefault();
    }
    // A stored rate the panel does not offer also falls back to defaults and is applied to the
    // device.
    if (!IsPanelRate(config.sampleRate)) {
        BuildDefaults(config);
        OnFactoryDefault();
        link->ApplySettings(&settings_);
    }
    ValidatePanelConfig(config);
    GetDriverVersion(*link, config.driverVersion);
    GetFirmwareVersion(*link, config.firmwareVersion);
    pages_.ForEach([link](PanelPage& each) {
        each.AttachDevice(link);
        each.ShowControlsAgain(true);
    });
    ShowModeButtons(true);
    // The stored latency is applied only when it differs, and config_ takes it only if the driver
    // accepts it.
    if (config.latency != config_.latency && link->SetLatency(static_cast<uint32_t>(config.latency), 0)) {
        config_.latency = config.latency;
    }
    // The device's record replaces what the profile held. Applying it restarts the
    // streams, which drops codec bytes not yet sent: the gains are written after it.
    if (link->GetSettings(&settings_)) {
        link->ApplySettings(&settings_);
    }
    // All eight gains go out after that apply, also when the factory default above
    // wrote them already (their bytes may have been dropped by it).
    for (int32_t& mode : config_.outputMode) {
        // -1 differs from every real mode, so the first pass of ApplyOutputGains writes every
        // channel that CodecGain accepts.
        mode = -1;
    }
    ApplyOutputGains(config, 0);
    RefreshDeviceState(config);
    // So far the stored record holds only the gains; a panel ending before the state
    // timer's first tick would keep it without rate and buffers, and its next start
    // would fall back to factory settings.
    config_.sampleRate = config.sampleRate;
    config_.usbBuffer = config.usbBuffer;
    config_.latency = config.latency;
    SaveToRegistry();
    BroadcastConfig(config);
    BroadcastConfig(config_);
    SetTitle(kDeviceTitle);
    // The meter timer ticks every 50 ms and the state timer every 5000 ms; OnRemoval stops only
    // the meter timer.
    SetTimer(Handle(), kMeterTimer, kMeterPeriodMs, nullptr);
    SetTimer(Handle(), kStateTimer, kStatePeriodMs, nullptr);
}

void PanelDialog::OnRemoval(DeviceLink* link) {
    // The link is dropped when none is named or when it is the one held.
    if (link_ != nullptr && (link == nullptr || link == link_)) {
        if (statusAddress_ != 0) {
            link_->MapStatusBlockB(0, statusAddress_, statusMapping_);
        }
        statusAddress_ = 0;
        statusMapping_ = 0;
        pages_.ForEach([](PanelPage& each) { each.ShowControlsAgain(false); });
        ShowModeButtons(false);
        KillTimer(Handle(), kMeterTimer);
        link_->CloseAll();
        link_->Release();
        link_ = nullptr;
        SetTitle(kNoDeviceTitle);
        controller_.SetSink(nullptr, nullptr);
        pages_.ForEach([](PanelPage& each) {
            each.DetachDevice();
            each.ShowControlsAgain(false);
        });
        if (rateLabel_ != nullptr) {
            SetWindowTextW(rateLabel_, kNoRateText);
        }
    }
    // A record never read since the last removal is not saved over the good one.
    bool complete = config_.sampleRate != -1 && config_.usbBuffer != -1;
    for (int32_t mode : config_.outputMode) {
        complete = complete && mode != -1;
    }
    if (complete) {
        SaveToRegistry();
    }
    // A second removal then finds the record incomplete and saves nothing.
    config_ = UnreadPanelConfig();
}

} // namespace kalix::panel
