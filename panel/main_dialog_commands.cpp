// The main dialog's configuration commands: rate, USB buffer and latency items, factory
// default, settings files, the record handed over by another program, the about box
// and the audio settings of the system.
#include "panel/main_dialog.h"

#include "devctl/controller_model.h"
#include "devctl/settings_document.h"
#include "panel/about_box.h"
#include "panel/audio_settings.h"
#include "panel/panel_identifiers.h"
#include "panel/panel_records.h"
#include "panel/settings_lock.h"
#include "platform/gui/resources.h"
#include "platform/text/utf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kalix::panel {

namespace {

// Size in char16_t units of the path buffer handed to the file dialog as nMaxFile; a chosen path
// that does not fit makes the dialog fail, and ChooseFile then sees a nonzero
// CommDlgExtendedError.
constexpr DWORD kPathCharacters = 520;
// Pause in milliseconds that ApplyOutputGains takes before each gain write for a pair in mode 0
// when a whole record is applied; the mode buttons and arrival pass 0 instead, which skips the
// pause.
constexpr unsigned kWholeSetDelayMs = 10;
// USB buffer count that the factory default sets on the device and stores in config_.usbBuffer.
constexpr uint32_t kDefaultUsbBuffer = 2;
// Filter list of description and pattern pairs separated by NULs; the literal's own terminator
// adds the second NUL that ends the list.
constexpr const char16_t kXmlFilter[] = u"XML\0*.xml\0";

// Cuts at the last '/', so "/a/b/c.xml" gives "/a/b"; a path with no '/' gives an empty string,
// and ChooseFile then starts the next dialog in HomeFolder.
std::u16string FolderOf(const std::u16string& path) {
    const std::size_t slash = path.find_last_of(u'/');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// Starting folder for the file dialog when none is remembered: HOME converted lossily from UTF-8,
// or "/" when HOME is unset.
std::u16string HomeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? KxUtf8ToUtf16Lossy(home) : std::u16string(u"/");
}

// Takes gains, mutes, rate, USB buffer and output map of `from` into the device's record
// `device` and the configuration `config`.
void TakeRecord(const SettingsRecord& from, SettingsRecord& device, PanelConfigRecord& config) {
    // The whole channel array is copied, and then the gains and mutes of the output ports are
    // mirrored into config so that ApplyOutputGains compares them against config_; latency is left
    // to ApplyWholeRecord.
    std::memcpy(device.channels, from.channels, sizeof device.channels);
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        config.outputGain[c] = from.channels[c].volume;
        config.outputMute[c] = from.channels[c].mute;
    }
    device.sampleRate = from.sampleRate;
    device.irpBuffers = from.irpBuffers;
    std::memcpy(device.outputSource, from.outputSource, sizeof device.outputSource);
}

} // namespace

// Fills config with the default configuration, adds the driver and firmware versions only while a
// device is linked, and also rebuilds the member settings_ from it with default routing, so every
// caller's mixer copy is reset as a side effect.
void PanelDialog::BuildDefaults(PanelConfigRecord& config) {
    config = DefaultPanelConfigRecord();
    if (link_ != nullptr) {
        GetDriverVersion(*link_, config.driverVersion);
        GetFirmwareVersion(*link_, config.firmwareVersion);
    }
    settings_ = DefaultPanelSettings(config, settings_);
    ResetRouting(settings_);
}

void PanelDialog::OnRateItem(uint32_t rate) {
    if (link_ == nullptr) {
        return;
    }
    uint32_t current = 0;
    // SetSampleRate needs the current rate; neither the read nor the request is checked here, and
    // config_ is not changed.
    GetSampleRate(*link_, current);
    SetSampleRate(*link_, rate, current);
}

void PanelDialog::OnUsbBufferItem(uint32_t buffers) {
    if (link_ != nullptr) {
        SetIrpBuffers(*link_, buffers);
    }
}

// Returns true only when the driver accepts the latency; a refusal shows the driver-in-use text
// and changes nothing.
bool PanelDialog::OnLatencyItem(uint32_t latency) {
    if (link_ == nullptr) {
        return false;
    }
    if (!link_->SetLatency(latency, 0)) {
        const char16_t* text = nullptr;
        // With a buffer length of 0, LoadStringW stores a read-only pointer to the resource text
        // and returns its length without a terminator, hence the explicit length; 0 means the
        // string is absent and the built-in text is used.
        const int length = LoadStringW(nullptr, kDriverInUseStringId, reinterpret_cast<LPWSTR>(&text), 0);
        const std::u16string message = length > 0 ? std::u16string(text, static_cast<std::size_t>(length))
                                                  : std::u16string(kDriverInUseText);
        MessageBoxW(Handle(), message.c_str(), kApplicationName, MB_ICONQUESTION);
        return false;
    }
    return true;
}

void PanelDialog::OnFactoryDefault() {
    // Both routing windows are hidden even when no device is linked.
    for (HWND window : {routingWindow_, outputWindow_}) {
        if (window != nullptr) {
            ShowWindow(window, SW_HIDE);
        }
    }
    if (link_ == nullptr) {
        return;
    }
    PanelConfigRecord defaults{};
    // Besides filling defaults, this overwrites settings_ with the default mixer record that is
    // applied below.
    BuildDefaults(defaults);
    // config_ takes the default rate even when the request failed; the message is the only trace
    // of the failure.
    if (defaults.sampleRate != config_.sampleRate) {
        uint32_t current = 0;
        GetSampleRate(*link_, current);
        // Only a rate the device does not have yet needs a request that can fail.
        if (current != static_cast<uint32_t>(defaults.sampleRate) &&
            !SetSampleRate(*link_, static_cast<uint32_t>(defaults.sampleRate), current)) {
            MessageBoxW(Handle(), kRateFailed, kApplicationName, MB_ICONSTOP);
        }
        config_.sampleRate = defaults.sampleRate;
    }
    if (defaults.latency != config_.latency) {
        // The result is not checked; config_ records the default latency either way.
        link_->SetLatency(static_cast<uint32_t>(defaults.latency), 1);
        config_.latency = defaults.latency;
    }
    // Every apply restarts the streams and drops codec bytes not yet sent, so the
    // record goes first and the gains after it.
    SetIrpBuffers(*link_, kDefaultUsbBuffer);
    config_.usbBuffer = static_cast<int32_t>(kDefaultUsbBuffer);
    ResetRouting(settings_);
    link_->ApplySettings(&settings_);
    // ApplyOutputGains compares defaults against config_, writes only what differs, then copies
    // gains, mutes, pair links and modes into config_ and saves the profile.
    ApplyOutputGains(defaults, kWholeSetDelayMs);
    // Reads the device's actual rate, latency and buffers back into defaults, then updates the
    // label and the menu checks.
    RefreshDeviceState(defaults);
    BroadcastConfig(defaults);
    // The pages see defaults first and config_ last, so config_ is the state they are left with.
    BroadcastConfig(config_);
}

bool PanelDialog::ChooseFile(bool save, std::u16string& path) {
    std::u16string buffer(kPathCharacters, u'\0');
    // The last successful folder, else HOME.
    const std::u16string folder = lastFolder_.empty() ? HomeFolder() : lastFolder_;
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = Handle();
    dialog.lpstrFilter = kXmlFilter;
    dialog.lpstrFile = buffer.data();
    dialog.nMaxFile = kPathCharacters;
    dialog.lpstrInitialDir = folder.c_str();
    dialog.lpstrDefExt = u"xml";
    // Saving asks before overwriting; opening accepts only an existing file.
    dialog.Flags = save ? OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY : OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    const BOOL chosen = save ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog);
    if (!chosen) {
        // 0 means the user cancelled, which is silent; any other value forgets the remembered
        // folder and reports the failure.
        if (CommDlgExtendedError() != 0) {
            // A path longer than the buffer (or another failure of the dialog).
            lastFolder_.clear();
            MessageBoxW(Handle(), save ? kSaveFailed : kRestoreFailed, kApplicationName, MB_ICONQUESTION);
        }
        return false;
    }
    // c_str stops at the first NUL, trimming the 520-unit buffer to the chosen path.
    path.assign(buffer.c_str());
    return true;
}

void PanelDialog::OnSaveAs() {
    std::u16string path;
    if (!ChooseFile(true, path)) {
        return;
    }
    BYTE volumes[kOutputPortCount];
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        // A muted channel is stored as gain 0, so the file keeps no separate mute and such a
        // channel loads back at gain 0.
        volumes[c] = config_.outputMute[c] != 0 ? 0 : config_.outputGain[c];
    }
    SettingsDocument document(stdout);
    // Gains come from config_, while routing, rate, buffers and latency come from settings_.
    const HRESULT written = document.Write(path.c_str(), kOutputPortCount, volumes, settings_.outputSource,
                                           settings_.sampleRate, settings_.irpBuffers, settings_.latency);
    if (written == S_OK) {
        // Only a written file is remembered as the next starting folder.
        lastFolder_ = FolderOf(path);
        MessageBoxW(Handle(), kSaved, kApplicationName, MB_ICONQUESTION);
    } else {
        lastFolder_.clear();
        MessageBoxW(Handle(), kSaveFailed, kApplicationName, MB_ICONQUESTION);
    }
}

void PanelDialog::OnLoadFromFile() {
    std::u16string path;
    if (!ChooseFile(false, path)) {
        return;
    }
    SettingsRecord file{};
    SettingsDocument document(stdout);
    const bool read = document.Read(path.c_str(), file) != FALSE;
    // The lock is taken only when there is something to apply, and it is held until return,
    // covering both GetSettings and ApplyWholeRecord.
    std::unique_ptr<KxStationMutex> lock;
    if (read && link_ != nullptr) {
        lock = HoldSettingsRecord();
        if (lock == nullptr) {
            MessageBoxW(Handle(), kRecordBusy, kApplicationName, MB_ICONSTOP);
            return;
        }
    }
    SettingsRecord device{};
    // An unread file, a missing device or an unread device record all give the same restore-failed
    // message.
    if (!read || link_ == nullptr || !link_->GetSettings(&device)) {
        lastFolder_.clear();
        MessageBoxW(Handle(), kRestoreFailed, kApplicationName, MB_ICONQUESTION);
        return;
    }
    NormalizeRecord(file);
    ApplyWholeRecord(file, device);
    lastFolder_ = FolderOf(path);
    MessageBoxW(Handle(), kRestored, kApplicationName, MB_ICONQUESTION);
}

// A loaded or handed-over record (already normalized) replaces the device's settings: its
// latency through the menu's own path, the record, then the gains and the pages.
void PanelDialog::ApplyWholeRecord(const SettingsRecord& record, SettingsRecord& device) {
    // A copy, so ApplyOutputGains can compare the new gains with config_ before replacing them.
    PanelConfigRecord config = config_;
    TakeRecord(record, device, config);
    // device.latency is updated before the apply so that the record carries it; OnLatencyItem runs
    // only for a value in kPanelLatencies, and its refusal is shown but does not stop the apply.
    if (record.latency != device.latency) {
        device.latency = record.latency;
        for (uint32_t latency : kPanelLatencies) {
            if (latency == record.latency) {
                OnLatencyItem(latency);
            }
        }
    }
    // Applying restarts the streams, so the gains follow with the 10 ms pause.
    link_->ApplySettings(&device);
    ApplyOutputGains(config, kWholeSetDelayMs);
    RefreshDeviceState(config);
    BroadcastConfig(config);
    BroadcastConfig(config_);
}

void PanelDialog::ApplyExternalSettings(const SettingsRecord& handedOver) {
    if (link_ == nullptr) {
        return;
    }
    // Held for the whole read, apply and write, so another program cannot change the device's
    // record in between.
    const std::unique_ptr<KxStationMutex> lock = HoldSettingsRecord();
    if (lock == nullptr) {
        MessageBoxW(Handle(), kRecordBusy, kApplicationName, MB_ICONSTOP);
        return;
    }
    SettingsRecord device{};
    if (!link_->GetSettings(&device)) {
        // An unreadable device record ends the hand-over silently.
        return;
    }
    // NormalizeRecord changes its argument, and the handed-over record is const.
    SettingsRecord record = handedOver;
    NormalizeRecord(record);
    ApplyWholeRecord(record, device);
    // A handed-over record may move outputs or use the matrix, so the menu checks are taken from
    // the device again.
    UpdateRoutingIndicators();
}

void PanelDialog::OnAbout() {
    VersionRecord firmware{};
    VersionRecord driver{};
    // Preset before the device is asked; with no device the box shows it with an empty driver
    // version.
    firmware.revision = '2';
    if (link_ != nullptr) {
        GetDriverVersion(*link_, driver);
        GetFirmwareVersion(*link_, firmware);
        // A query also keeps both versions in config_.
        config_.driverVersion = driver;
        config_.firmwareVersion = firmware;
    }
    AboutBox about(firmware, driver, options_.supportUrl);
    about.RunModal(MAKEINTRESOURCEW(kAboutDialogId), Handle());
}

void PanelDialog::OnWindowsAudioSettings() {
    // The icon tells whether the report was available: information if so, exclamation if not.
    const AudioSettingsReport report = ReadAudioSettings(options_.toolFolder);
    MessageBoxW(Handle(), report.text.c_str(), kAudioSettingsCaption,
                report.available ? MB_ICONINFORMATION : MB_ICONEXCLAMATION);
}

} // namespace kalix::panel
