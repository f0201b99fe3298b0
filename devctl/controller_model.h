// The device controller model: the settings record as the control programs see and
// normalise it, and the model operations built from control requests on a DeviceLink.
//
// All on the owner's thread; nothing is locked, nothing is printed. Operations that
// need the record read it whole with GetSettings into a buffer of their own.
#pragma once

#include "devctl/device_link.h"
#include "devctl/qel_controller.h"
#include "shared/settings_record.h"
#include "shared/version_record.h"

#include <cstdint>

namespace kalix {

// Replaces out-of-range values, in this order: latency outside 32..1024 -> 256;
// irpBuffers outside 2..5 -> 4; outputSource[0] outside 0..8 -> 0, outputSource[i]
// (1..7) outside 0..8 -> i; volume above 127 -> 127, mute above 1 -> 0; a sample rate
// other than 44100/48000/88200/96000 -> 44100. Other bytes are left as they are.
void NormalizeRecord(SettingsRecord& record);

// Sends a complete, normalised record: ApplySettings; SetLatency(latency, 0) when the
// device's latency differs from the record's; then setOutVolume for each output
// channel (0 when muted). Results of the steps are not examined.
void ApplyRecord(DeviceLink& link, QELController& port, const SettingsRecord& record);

// FALSE when the record cannot be read; otherwise rate = sampleRate.
BOOL GetSampleRate(DeviceLink& link, uint32_t& rate);
// FALSE without a request when rate equals current; FALSE when the record cannot be
// read. Otherwise applies the record with the new rate, reads it back and sets current
// to the rate the device now has; TRUE.
BOOL SetSampleRate(DeviceLink& link, uint32_t rate, uint32_t& current);
// irpBuffers when the record can be read and it lies in 2..5, otherwise 5.
uint32_t GetIrpBuffers(DeviceLink& link);
// 0 when n lies outside 2..5 or the record cannot be read; otherwise applies the
// record with irpBuffers = n and returns 1.
int SetIrpBuffers(DeviceLink& link, uint32_t n);
// Sends ReadModeRegister; reports the internal clock (source 0) at 44100 Hz whatever
// the answer. TRUE.
BOOL QueryClock(DeviceLink& link, uint32_t& source, uint32_t& rate);
// FALSE when QueryDriverVersion fails; otherwise the driver's major.minor as a
// release (kind 4, build 1, revision '0') with its text.
BOOL GetDriverVersion(DeviceLink& link, VersionRecord& version);
// The firmware's revision, major and minor from the settings record (revision '0',
// 0.0 when it cannot be read), kind 4, build 9, detail text "%d.%d  (%c)" and the
// text. Returns whether the record could be read.
BOOL GetFirmwareVersion(DeviceLink& link, VersionRecord& version);
// version.text: "%d.%d" for a release; otherwise "%d.%02d%s%d" with the suffix "a"
// (alpha), "b" (beta), "rc" (release candidate) or "d" (any other kind) and the build.
void FormatVersion(VersionRecord& version);

} // namespace kalix
