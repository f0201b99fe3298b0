// The settings record inside the engine: load-time validation, the derived fields, and
// the application of a new record (ApplySettings, ApplyAndSaveSettings, the child's
// re-apply).
#pragma once

#include "engine/core/engine_context.h"

// Replaces out-of-range fields: a rate outside the rate table becomes 44100, a latency
// outside 32..1024 becomes 1024, irpBuffers outside 2..5 becomes 4, slot i of
// outputSource outside 0..7 becomes i, a targetKind outside 0..3 becomes 0 and a
// targetPort outside 0..15 the entry's own channel. Pure.
void ValidateSettingsRecord(kalix::SettingsRecord* record);

// Sets every hwSourcePort to -1, then for each hardware input e = 0..15 whose INPUT
// entry has sendEnable set, stores e into the entry [targetKind][targetPort] it names
// (so the highest e wins). Pure.
void DeriveHardwareSources(kalix::SettingsRecord* record);

// Copies outputSource into the output map (values outside 0..7 become the slot's own
// index); returns whether any slot changed. Called with the streams stopped or from
// ApplySettingsRecord.
bool SetOutputMap(ENGINE_CONTEXT* engine);

// Applies `record` (copied first; the caller's block is not changed):
// 1. a different irpBuffers goes through SetIrpBuffers; on failure the current value stays;
// 2. a different sampleRate goes through SetSampleRate; on failure the current rate stays;
// 3. for every entry whose sendEnable, receiveEnable or targetPort changes, the port ring
//    it now targets is flushed and its link period counter reset; the link period counter
//    of every entry's own index is reset;
// 4. the record becomes current and is saved to the registry (the save status is not
//    acted upon);
// 5. every hwSourcePort is derived again;
// 6. the output map is set; if any slot changed, the 32 peak bytes are zeroed.
// Fields used as table indices (targetKind, targetPort) and `latency` are brought into
// range by the load-time rules first. Returns STATUS_SUCCESS, or
// STATUS_INVALID_PARAMETER for a null record. PASSIVE_LEVEL; the caller keeps the
// completions from running meanwhile (port rings and routing change under them).
NTSTATUS ApplySettingsRecord(ENGINE_CONTEXT* engine, const kalix::SettingsRecord* record);
