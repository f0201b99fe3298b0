/*
 * Sets the audio sample rate on both streaming endpoints with class SET_CUR requests and
 * reconciles the Status and Settings records with what the device reports. It also turns the two
 * mode flags in Settings into a device mode and a mode-register value. SetModeFlagsOp ties these
 * together: it stores new flags and, when they change, stops streaming and reapplies the rate and
 * the mode. It then starts streaming again if it is not running and saves the settings.
 */
#include "engine/usb/usb_requests_internal.h"
#include "shared/rate_table.h"

namespace {

NTSTATUS SetCurrentRate(PUSB_DEVICE_CONTEXT Device, USHORT Endpoint, ULONG Rate) {
    // Three bytes, little-endian, of which only the low 24 bits are sent. For example, 48000 =
    // 0xBB80 gives {0x80, 0xBB, 0x00}.
    UCHAR bytes[KX_SAMPLING_FREQUENCY_BYTES] = {static_cast<UCHAR>(Rate), static_cast<UCHAR>(Rate >> 8),
                                                static_cast<UCHAR>(Rate >> 16)};
    // The endpoint number goes in Index and the control selector in Value, with AllowDuringUpdate
    // passed as FALSE.
    return SendControlRequest(Device, URB_FUNCTION_CLASS_ENDPOINT, FALSE, KX_AUDIO_SET_CUR,
                              KX_SAMPLING_FREQUENCY_CONTROL, Endpoint, bytes, sizeof(bytes), FALSE, nullptr);
}

} // namespace

NTSTATUS SendSampleRate(PUSB_DEVICE_CONTEXT Device, ULONG Rate) {
    // Unsupported rates are refused before any request reaches the device.
    if (!kalix::IsSupportedRate(Rate)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The OUT endpoint's answer does not decide: the IN endpoint's rate is the device's.
    SetCurrentRate(Device, KX_AUDIO_OUT_ENDPOINT, Rate);
    const NTSTATUS status = SetCurrentRate(Device, KX_AUDIO_IN_ENDPOINT, Rate);
    ULONG readBack = 0;
    // The read's status is not checked; readBack is used at 87 only when IsSupportedRate accepts
    // it.
    ReadDeviceRate(Device, &readBack);

    // When the IN endpoint refuses, the requested Rate is dropped. Settings fall back to the last
    // status rate, or both records fall back to the default when that rate is unsupported.
    if (!NT_SUCCESS(status)) {
        if (kalix::IsSupportedRate(Device->Status->sampleRate)) {
            Device->Settings->sampleRate = Device->Status->sampleRate;
        } else {
            Device->Status->sampleRate = kalix::kDefaultSampleRate;
            Device->Settings->sampleRate = kalix::kDefaultSampleRate;
        }
        // Stream state is reset on both the failure and the success path, after the records are
        // updated.
        Device->Streams->ResetStreamState(Device->StreamContext);
        return STATUS_DEVICE_DATA_ERROR;
    }
    if (kalix::IsSupportedRate(readBack)) {
        Device->Status->sampleRate = readBack;
        Device->Settings->sampleRate = readBack;
    }
    Device->Streams->ResetStreamState(Device->StreamContext);
    return STATUS_SUCCESS;
}

// Only three flag pairs act. A=0 (B ignored) selects mode 1 and writes the default register value.
// A=1,B=0 selects mode 0 with the alternate value. A=1,B=1 stops streaming, then selects mode 0
// with the default value. Any other pair writes nothing and returns the register as read.
UCHAR ApplyDeviceMode(PUSB_DEVICE_CONTEXT Device) {
    UCHAR value = KX_MODE_REGISTER_DEFAULT;
    ReadModeRegister(Device, &value);
    const uint32_t flagA = Device->Settings->modeFlagA;
    const uint32_t flagB = Device->Settings->modeFlagB;
    if (flagA == 0) {
        SelectDeviceMode(Device, 1);
        WriteModeRegister(Device, KX_MODE_REGISTER_DEFAULT);
        return KX_MODE_REGISTER_DEFAULT;
    }
    if (flagA == 1 && flagB == 0) {
        SelectDeviceMode(Device, 0);
        WriteModeRegister(Device, KX_MODE_REGISTER_ALTERNATE);
        return KX_MODE_REGISTER_ALTERNATE;
    }
    if (flagA == 1 && flagB == 1) {
        Device->Streams->StopStreaming(Device->StreamContext);
        SelectDeviceMode(Device, 0);
        WriteModeRegister(Device, KX_MODE_REGISTER_DEFAULT);
        return KX_MODE_REGISTER_DEFAULT;
    }
    return value;
}

NTSTATUS SetModeFlagsOp(PUSB_DEVICE_CONTEXT Device, UCHAR Flags) {
    kalix::SettingsRecord* settings = Device->Settings;
    // Only bit 7 (A) and bit 0 (B) count; 0x81 gives A=1,B=1, 0x80 gives A=1,B=0, and 0x7E gives
    // A=0,B=0.
    const uint32_t flagA = (Flags >> 7) & 1u;
    const uint32_t flagB = Flags & 1u;
    // Computed before the new values are stored, so a repeated call with the same flags skips the
    // rate and mode work.
    const bool changed = settings->modeFlagA != flagA || settings->modeFlagB != flagB;
    settings->modeFlagA = flagA;
    settings->modeFlagB = flagB;

    if (changed) {
        Device->Streams->StopStreaming(Device->StreamContext);
        UCHAR mode = 0;
        ReadModeRegister(Device, &mode);
        ULONG rate = settings->sampleRate;
        // When the register has the device-rate bit set, the rate the device reports replaces the
        // stored one before it is re-sent.
        if ((mode & KX_MODE_REGISTER_DEVICE_RATE) != 0) {
            ReadDeviceRate(Device, &rate);
        }
        SendSampleRate(Device, rate);
        ApplyDeviceMode(Device);
    }
    // A stopped stream is restarted after its state is reset and its alternates are reselected.
    if (!Device->StreamingRunning) {
        Device->Streams->ResetStreamState(Device->StreamContext);
        SelectStreamingAlternates(Device);
        Device->Streams->StartStreaming(Device->StreamContext);
    }
    // Settings are saved on every call, and the result is STATUS_SUCCESS whatever the inner calls
    // returned.
    Device->Streams->SaveSettings(Device->StreamContext);
    return STATUS_SUCCESS;
}
