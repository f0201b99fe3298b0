// The kalix16 status report: the machine's "status" (host/admin_status.h) completed with
// what the driver tells through device I/O, and its two printed forms.
//
// Completion adds to every device: "driver_version" ("1.6", or null) and "levels"
// ({"in": [16 peaks], "out": [8 peaks]}, or null), read for each started device with an
// interface; when reading fails, "levels_error" says why (the rest still prints).
//
// Plain functions on the value; AddDeviceReports does device I/O (device_report.h).
#pragma once

#include <string>

#include "platform/wire/admin_json.h"

namespace kalix::tool {

void AddDeviceReports(wire::JsonValue& status);

// A readable summary: one table line per device, then the gains, levels and recording
// of each device that is plugged in.
std::string FormatStatusText(const wire::JsonValue& status);

} // namespace kalix::tool
