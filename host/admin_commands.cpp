/*
 * Runs one admin command: ParseAdminRequest turns the words into an AdminRequest, and a switch on
 * its verb calls a handler that acts on the Machine and returns an AdminReply. A parse error gives
 * kAdminBadCommand. A handler that refuses gives kAdminFailed with the message to show, and a
 * handler that succeeds gives kAdminSucceeded with the result text. Handlers for one device pick
 * it through ResolveDevice. The simulation handlers reach the device's registers and converters
 * through a Kalix16Device::Access that holds the device's lock while it lives.
 */
#include "host/admin_commands.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <variant>

#include "host/admin_status.h"
#include "platform/nt/power_manager.h"
#include "platform/wire/admin_request.h"
#include "sim/wav_file.h"

namespace kalix::host {

using wire::AdminInputKind;
using wire::AdminInputSource;
using wire::AdminRequest;
using wire::AdminVerb;
using wire::kAdminBadCommand;
using wire::kAdminFailed;
using wire::kAdminSucceeded;
using wire::ParseAdminRequest;
using wire::WriteJson;

namespace {

AdminReply Succeeded(std::string text) {
    return {kAdminSucceeded, std::move(text)};
}

AdminReply Failed(std::string text) {
    return {kAdminFailed, std::move(text)};
}

// Every message names devices the same way, e.g. "device 2".
std::string DeviceName(int index) {
    return "device " + std::to_string(index);
}

// %g drops trailing zeros: 0.5 gives "0.5", 440.0 gives "440", and 1e-5 gives "1e-05".
std::string FormatSeconds(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

// The device a command names, or, when it names none, the one device plugged in.
std::optional<int> ResolveDevice(Machine& machine, std::optional<unsigned> named, std::string* error) {
    if (named) {
        // The range check comes before Device(index) is called. With three devices, a named 3
        // gives "no device 3".
        if (*named >= static_cast<unsigned>(machine.DeviceCount())) {
            *error = "no device " + std::to_string(*named);
            return std::nullopt;
        }
        const int index = static_cast<int>(*named);
        if (!machine.Device(index).Connected()) {
            *error = DeviceName(index) + " is unplugged";
            return std::nullopt;
        }
        return index;
    }
    // With no name, exactly one device may be connected. For example, with 0 and 2 connected the
    // error reads "several devices are plugged in (0, 2): name one".
    std::vector<int> connected;
    for (int i = 0; i < machine.DeviceCount(); ++i) {
        if (machine.Device(i).Connected()) {
            connected.push_back(i);
        }
    }
    if (connected.empty()) {
        *error = "no device is plugged in";
        return std::nullopt;
    }
    if (connected.size() > 1) {
        std::string list;
        for (int index : connected) {
            // The separator is added before every index except the first.
            list += (list.empty() ? "" : ", ") + std::to_string(index);
        }
        *error = "several devices are plugged in (" + list + "): name one";
        return std::nullopt;
    }
    return connected.front();
}

AdminReply Plug(Machine& machine, const AdminRequest& request) {
    // Without a DEVICE, a new device is added at the next index; a negative index means the
    // machine refused.
    if (!request.device) {
        const int index = machine.PlugDevice();
        if (index < 0) {
            return Failed("cannot plug in another device (see " + machine.KernelLogPath() + ")");
        }
        return Succeeded(DeviceName(index) + " plugged in");
    }
    // With a DEVICE, the index must already exist and be unplugged; PlugDeviceBack reconnects it
    // under the same index.
    const unsigned named = *request.device;
    if (named >= static_cast<unsigned>(machine.DeviceCount())) {
        return Failed("no device " + std::to_string(named) + " (plug without DEVICE adds a new one)");
    }
    const int index = static_cast<int>(named);
    if (machine.Device(index).Connected()) {
        return Failed(DeviceName(index) + " is already plugged in");
    }
    if (!machine.PlugDeviceBack(index)) {
        return Failed("cannot plug " + DeviceName(index) + " back in (see " + machine.KernelLogPath() + ")");
    }
    return Succeeded(DeviceName(index) + " plugged back in");
}

AdminReply Unplug(Machine& machine, const AdminRequest& request) {
    // A named, existing, unplugged device gets this message instead of ResolveDevice's "is
    // unplugged". An out-of-range name still goes through ResolveDevice and gets "no device N".
    if (request.device && *request.device < static_cast<unsigned>(machine.DeviceCount()) &&
        !machine.Device(static_cast<int>(*request.device)).Connected()) {
        return Failed(DeviceName(static_cast<int>(*request.device)) + " is already unplugged");
    }
    std::string error;
    const std::optional<int> index = ResolveDevice(machine, request.device, &error);
    if (!index) {
        return Failed(error);
    }
    machine.UnplugDevice(*index);
    return Succeeded(DeviceName(*index) + " unplugged");
}

AdminReply Sleep(Machine& machine) {
    // Sleep is refused unless the system power state is PowerSystemWorking.
    if (KxPoSystemPowerState() != PowerSystemWorking) {
        return Failed("the machine is asleep already");
    }
    const NTSTATUS status = machine.Sleep();
    if (!NT_SUCCESS(status)) {
        return Failed("the machine did not go to sleep: " + std::string(KxStatusName(status)) + " (see " +
                      machine.KernelLogPath() + ")");
    }
    return Succeeded("the machine is asleep (S3)");
}

AdminReply Wake(Machine& machine) {
    // Wake is the reverse: it is refused only in PowerSystemWorking, so any other state counts as
    // asleep.
    if (KxPoSystemPowerState() == PowerSystemWorking) {
        return Failed("the machine is awake already");
    }
    const NTSTATUS status = machine.Wake();
    if (!NT_SUCCESS(status)) {
        return Failed("the machine did not wake: " + std::string(KxStatusName(status)) + " (see " +
                      machine.KernelLogPath() + ")");
    }
    return Succeeded("the machine is awake (S0)");
}

// Maps the wire source to the simulator's source variant plus a description for the reply. A 440
// Hz tone at -6 gives "a 440 Hz tone at -6 dBFS". Silence, and any kind outside the switch, yields
// SilenceSource.
std::pair<sim::InputSource, std::string> SimSource(const AdminInputSource& source) {
    switch (source.kind) {
    case AdminInputKind::Tone:
        return {sim::ToneSource{source.frequencyHz, source.levelDbfs},
                "a " + FormatSeconds(source.frequencyHz) + " Hz tone at " + FormatSeconds(source.levelDbfs) +
                    " dBFS"};
    case AdminInputKind::File:
        return {sim::AudioFileSource{source.path, source.channel, source.loop},
                "channel " + std::to_string(source.channel) + " of " + source.path +
                    (source.loop ? ", looped" : ", once")};
    case AdminInputKind::Loopback:
        return {sim::LoopbackSource{source.outputPort}, "output " + std::to_string(source.outputPort)};
    case AdminInputKind::Silence:
        break;
    }
    return {sim::SilenceSource{}, "silence"};
}

AdminReply SimInput(Machine& machine, const AdminRequest& request) {
    std::string error;
    const std::optional<int> index = ResolveDevice(machine, request.device, &error);
    if (!index) {
        return Failed(error);
    }
    auto [source, description] = SimSource(request.source);
    // The file is read before the device is locked: the streams must not wait on a disk.
    if (auto* file = std::get_if<sim::AudioFileSource>(&source); file != nullptr) {
        // The samples are shared, so the source stored in the converters keeps them alive after
        // this function returns.
        auto samples = std::make_shared<std::vector<int32_t>>();
        uint32_t fileRate = 0;
        if (!sim::ReadAudioChannel(file->path, file->channel, *samples, fileRate, error)) {
            return Failed(DeviceName(*index) + ": " + error);
        }
        file->samples = std::move(samples);
    }
    {
        // The lock lasts only for this block and is released before the reply text is built.
        sim::Kalix16Device::Access access = machine.Device(*index).Device().Lock();
        if (!access.converters.SetInputSource(request.inputPort, source, error)) {
            return Failed(DeviceName(*index) + ": " + error);
        }
    }
    return Succeeded("input " + std::to_string(request.inputPort) + " of " + DeviceName(*index) +
                     " carries " + description);
}

AdminReply SimCapture(Machine& machine, const AdminRequest& request) {
    std::string error;
    const std::optional<int> index = ResolveDevice(machine, request.device, &error);
    if (!index) {
        return Failed(error);
    }
    // Here the lock is held for the whole function, since the sampling frequency and the recording
    // start must be read under it.
    sim::Kalix16Device::Access access = machine.Device(*index).Device().Lock();
    uint64_t frameLimit = 0;
    if (request.captureSeconds) {
        // A duration becomes a frame count at the device's current rate; 2.5 s at 48000 Hz gives
        // 120000. A tiny duration such as 0.00001 s rounds to 0, which is raised to 1. Without a
        // duration the limit stays 0, and the recording runs until it is stopped.
        const double frames = *request.captureSeconds * access.registers.SamplingFrequency();
        frameLimit = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(frames)));
    }
    if (!access.converters.StartRecording(request.capturePath, frameLimit, error)) {
        return Failed(DeviceName(*index) + ": " + error);
    }
    return Succeeded("recording the outputs of " + DeviceName(*index) + " to " + request.capturePath +
                     (request.captureSeconds ? " for " + FormatSeconds(*request.captureSeconds) + " s"
                                             : " until \"sim capture stop\""));
}

AdminReply SimCaptureStop(Machine& machine, const AdminRequest& request) {
    std::string error;
    const std::optional<int> index = ResolveDevice(machine, request.device, &error);
    if (!index) {
        return Failed(error);
    }
    sim::Kalix16Device::Access access = machine.Device(*index).Device().Lock();
    // The status is taken before StopRecording, so the reply reports the path and frame count as
    // they stood when the stop was asked. For example, 96000 frames at 48000 Hz reads "(2 s)".
    const std::optional<sim::OutputRecordingStatus> status = access.converters.RecordingStatus();
    if (!status) {
        return Failed(DeviceName(*index) + " is not recording");
    }
    if (!access.converters.StopRecording(error)) {
        return Failed(DeviceName(*index) + ": " + error);
    }
    return Succeeded("recorded " + std::to_string(status->frames) + " frames (" +
                     FormatSeconds(static_cast<double>(status->frames) / status->sampleRate) + " s) of " +
                     DeviceName(*index) + "'s outputs to " + status->path);
}

} // namespace

AdminReply RunAdminCommand(Machine& machine, const std::vector<std::string>& args) {
    std::string error;
    const std::optional<AdminRequest> request = ParseAdminRequest(args, &error);
    // Parse errors use kAdminBadCommand, not kAdminFailed, so callers can tell a malformed command
    // from one that failed.
    if (!request) {
        return {kAdminBadCommand, error};
    }
    switch (request->verb) {
    case AdminVerb::Status:
        // The status reply's text is the JSON object from MachineStatus.
        return Succeeded(WriteJson(MachineStatus(machine)));
    case AdminVerb::Plug:
        return Plug(machine, *request);
    case AdminVerb::Unplug:
        return Unplug(machine, *request);
    case AdminVerb::Sleep:
        return Sleep(machine);
    case AdminVerb::Wake:
        return Wake(machine);
    case AdminVerb::SimInput:
        return SimInput(machine, *request);
    case AdminVerb::SimCapture:
        return SimCapture(machine, *request);
    case AdminVerb::SimCaptureStop:
        return SimCaptureStop(machine, *request);
    }
    // Reached only for a verb value that none of the cases above handles.
    return {kAdminBadCommand, "unknown verb"};
}

} // namespace kalix::host
