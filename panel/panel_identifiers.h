// The panel's resource and command identifiers, message numbers, timers and the texts
// it shows, exactly as other programs and people see them.
#pragma once

#include "platform/gui/gui_user.h"

namespace kalix::panel {

// ---- Resources ----
inline constexpr WORD kAboutDialogId = 100;
inline constexpr WORD kMainDialogId = 102;
inline constexpr WORD kPageDialogId = 154;
inline constexpr WORD kTrayMenuId = 163;
inline constexpr WORD kMainMenuId = 164;
inline constexpr UINT kAboutItemStringId = 101;
inline constexpr UINT kDriverInUseStringId = 104;
inline constexpr WORD kFirmwareTextId = 1008;
inline constexpr WORD kDriverTextId = 1009;

// ---- Menu commands ----
inline constexpr WORD kOpenCommand = 32771;
inline constexpr WORD kExitCommand = 32773;
inline constexpr WORD kFactoryDefaultCommand = 32774;
// Rate items are consecutive ids, and RefreshDeviceState checks the one at this id plus the rate's
// index in kPanelRates.
inline constexpr WORD kFirstRateCommand = 32776;      // .. 32779: 44100, 48000, 88200, 96000
inline constexpr WORD kFirstLatencyCommand = 32780;   // .. 32785: 32 .. 1024 samples
inline constexpr WORD kFirstUsbBufferCommand = 32790; // .. 32795: 2 .. 7
// Six ids are reserved for buffer items; only the first kOfferedUsbBufferCommands of them are
// checked or cleared.
inline constexpr WORD kUsbBufferCommandCount = 6;
inline constexpr WORD kOfferedUsbBufferCommands = 3; // "5", "6" and "7" are taken out at start
inline constexpr WORD kWindowsAudioCommand = 32796;
inline constexpr WORD kAboutCommand = 32797;
inline constexpr WORD kAlwaysOnTopCommand = 32798;
inline constexpr WORD kDeviceRoutingCommand = 32799;
inline constexpr WORD kOutputChannelsCommand = 32800;
inline constexpr WORD kDeviceRoutingAlias = 32801;
inline constexpr WORD kOutputChannelsAlias = 32802;
inline constexpr WORD kSaveAsCommand = 32803;
inline constexpr WORD kLoadCommand = 32804;
inline constexpr WPARAM kAboutSystemItem = 0x0010;
// Menu position of the owner-drawn "LinkWEAVE" title on the bar.
inline constexpr int kLinkWeaveMenuPosition = 2;

// ---- Controls ----
inline constexpr WORD kFirstModeButtonId = 16416; // .. 16423: pair p balanced 16416 + 2p, unbalanced + 1
inline constexpr WORD kModeButtonCount = 8;
inline constexpr WORD kRateLabelId = 16400;
inline constexpr UINT kColourRuleMask = 0xF000;
inline constexpr UINT kColourRuleValue = 0x4000;

// ---- Messages ----
inline constexpr UINT kTrayMessage = WM_USER + 100;
inline constexpr UINT kHideMessage = WM_USER + 101;
// Applies the settings record handed over by another program (copied on arrival).
inline constexpr UINT kApplyHandOverMessage = WM_USER + 102;
inline constexpr UINT kColorizationMessage = 0x0320;
// Sent as the wParam of WM_SHOWWINDOW by a second panel; the receiving side does not read it.
inline constexpr WPARAM kShowRequest = 9;

// ---- Timers ----
inline constexpr UINT_PTR kMeterTimer = 1;
// 50 ms gives 20 meter ticks per second.
inline constexpr UINT kMeterPeriodMs = 50;
inline constexpr UINT_PTR kStateTimer = 2;
// State timer period: 5000 ms.
inline constexpr UINT kStatePeriodMs = 5000;
inline constexpr UINT_PTR kPeakHoldTimer = 3;
inline constexpr UINT kPeakHoldPeriodMs = 5000;

// ---- Version of the panel shown in its title ----
inline constexpr int kPanelVersionMajor = 1;
inline constexpr int kPanelVersionMinor = 6;

// ---- Profile ----
inline constexpr const char16_t* kCompany = u"QEL";
inline constexpr const char16_t* kApplicationName = u"Kalix16Pan";
inline constexpr const char16_t* kProfileSection = u"Kalix16Pan";
// Holds config_ as raw bytes of sizeof(config_).
inline constexpr const char16_t* kConfigValue = u"Kalix16Config";
// Holds settings_ as raw bytes of sizeof(settings_).
inline constexpr const char16_t* kMixerValue = u"Kalix16Mixer";
// OnArrival treats 1 as a request for factory defaults and writes 0 back after acting on it.
inline constexpr const char16_t* kLoadDefaultValue = u"Kalix16LoadDefault";
inline constexpr const char16_t* kDefaultSwitch = u"/default";

// ---- Texts ----
inline constexpr const char16_t* kResourceTitle = u"QEL-Kalix16 Control Panel - No Device";
// Formats for the title with the major and minor version, so "%d.%d" becomes "1.6".
inline constexpr const char* kNoDeviceTitle = "QEL Kalix16 Control Panel - Ver %d.%d - No Device ";
// Shown while OnArrival runs; a failed open replaces it with kNoDeviceTitle.
inline constexpr const char* kArrivingTitle = "QEL Kalix16 Control Panel - Ver %d.%d -  No Device ";
inline constexpr const char* kDeviceTitle = "QEL Kalix16 Control Panel - Ver %d.%d";
inline constexpr const char16_t* kTrayTip = u"QEL Kalix16 Control Panel";
// Shown in the rate label whenever no device is linked.
inline constexpr const char16_t* kNoRateText = u"KHz";
inline constexpr const char16_t* kAboutItemText = u"QEL Panel Information(&A)...";
inline constexpr const char16_t* kDriverInUseText =
    u"Audio driver is in use.\nPlease stop all audio activities and retry.";
inline constexpr const char16_t* kGainWriteFailed = u"Function error KalixController::setOutVolume()";
// Used when a second-pass write for a mode-0 pair fails; every other failed write shows
// kGainWriteFailed.
inline constexpr const char16_t* kGainRewriteFailed = u"Function KalixController::setOutVolume()";
inline constexpr const char16_t* kRateFailed = u"Function error USBDevice::setConfiguration()";
inline constexpr const char16_t* kSaved = u"Successfully saved current settings";
inline constexpr const char16_t* kSaveFailed = u"Faild saved current settings";
inline constexpr const char16_t* kRestored = u"Successfully restored settings";
inline constexpr const char16_t* kRestoreFailed = u"Faild to restore settings";
inline constexpr const char16_t* kTrayFailed = u"Create fail! : Tray";
inline constexpr const char16_t* kLinkWeaveTitle = u"LinkWEAVE";
inline constexpr const char* kDefaultsDebugText = "Panel SET Defaults after Install";
inline constexpr const char16_t* kNoAudioSettings =
    u"Windows Audio Settings are not available: the kalix16 program is not installed beside Kalix16Pan.";
// Shown whenever HoldSettingsRecord returns null.
inline constexpr const char16_t* kRecordBusy =
    u"Another program is changing the device's settings. Please retry in a moment.";
inline constexpr const char16_t* kAudioSettingsCaption = u"Windows Audio Settings";

} // namespace kalix::panel
