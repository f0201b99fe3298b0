// What the machine knows of itself and of each simulated device, as the admin command
// "status" reports it (one JSON object):
//
//   {"pacing": "realtime"|"stepped"|"fast", "power": "working"|"sleeping",
//    "state_folder": "...",
//    "devices": [{"index": 0, "connected": true,
//                 "pnp_state": "started"|"stopped"|"stop_pending"|"start_failed"|
//                              "removed"|"no_driver"|"unplugged"|"unknown",
//                 "interface": "\\??\\USB#...#{...}" or null (no enabled interface),
//                 "subdevices": [{"name": "QEL_Wave1", "kind": "wave"|"topology",
//                                 "render": bool, "capture": bool}, ...]  the audio
//                                 filters Kalix16Wdm registered on the device's child,
//                 "sample_rate", "latency", "irp_buffers": numbers or null (no engine),
//                 "streaming": bool or null (no engine),
//                 "transfers": {"out": n, "in": n},          completed on the bus
//                 "firmware": {"revision": "A", "major": 1, "minor": 20},
//                 "output_gain": [8 gain steps 0..127],      the device's own
//                 "recording": null or {"path", "sample_rate", "frames", "frame_limit",
//                                       "finished", "error"}}, ...]}
//
// An unplugged device keeps its place (indexes do not move) with null engine fields.
// Called as RunAdminCommand is (the machine's controlling thread, PASSIVE_LEVEL).
#pragma once

#include "host/machine.h"
#include "platform/wire/admin_json.h"

namespace kalix::host {

wire::JsonValue MachineStatus(Machine& machine);

} // namespace kalix::host
