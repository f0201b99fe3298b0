// Request groups and command numbers of the control request block. One enumeration per
// group, so that a command number always travels with its group (see
// NewControlRequest in control_request.h).
#pragma once

#include <cstdint>

namespace kalix {

enum class RequestGroup : uint32_t {
    Device = 1,          // control panel, command-line tool, ASIO driver
    StreamingClient = 2, // ASIO driver; every channel operation acts on client kind ASIO
    Settings = 3,        // control panel, command-line tool, ASIO driver
};

// Group 1. Commands 4 and 5 are accepted and have no effect; every other number not
// listed fails with STATUS_INVALID_PARAMETER.
enum class DeviceCommand : uint32_t {
    QueryInterfaceVersion = 1,
    Ignored4 = 4,
    Ignored5 = 5,
    QueryChannelCounts = 6,
    QueryDriverVersion = 7,
    UnloadAudioService = 9,
    SendCodecBytes = 10,
    ReadModeRegister = 11,
    WriteModeRegister = 12,
    SetModeFlags = 13,
    WriteFirmwareBlock = 14,
};

// Group 2. Every number not listed fails with STATUS_INVALID_PARAMETER.
enum class StreamingCommand : uint32_t {
    SetPeriodEvent = 1,
    SetStreamSampleRate = 2,
    SetChannelBuffer = 3,
    SetChannelsActiveMask = 4,
    CreateSharedBuffer = 5,
    SetChannelsActive = 7,
    ResetStreams = 8,
    QueryAsioBusy = 9,
    SubmitOutputHalf = 10,
    ReadErrorFlag = 11,
    MapStatusBlock = 14,
};

// Group 3. Commands 6 and 17 to 20 are accepted and have no effect; every other number
// not listed fails with STATUS_INVALID_PARAMETER.
enum class SettingsCommand : uint32_t {
    GetSettings = 1,
    ApplySettings = 2,
    MapStatusBlockB = 3,
    SetLatency = 4,
    GetLatency = 5,
    Ignored6 = 6,
    SetPanelEvent = 7,
    ResyncSampleRate = 8,
    ApplyAndSaveSettings = 9,
    QueryActiveClientKind = 10,
    SetRemovalEvent = 16,
    Ignored17 = 17,
    Ignored18 = 18,
    Ignored19 = 19,
    Ignored20 = 20,
    StopStreaming = 21,
};

constexpr RequestGroup GroupOf(DeviceCommand) {
    return RequestGroup::Device;
}
constexpr RequestGroup GroupOf(StreamingCommand) {
    return RequestGroup::StreamingClient;
}
constexpr RequestGroup GroupOf(SettingsCommand) {
    return RequestGroup::Settings;
}

} // namespace kalix
