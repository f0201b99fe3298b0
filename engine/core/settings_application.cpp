/*
 * Keeps the engine's settings record consistent. The load-time path clamps each field,
 * DeriveHardwareSources fills hwSourcePort from the input routing, and SetOutputMap copies
 * outputSource into the engine's output map. ApplySettingsRecord stages the caller's record in
 * engine->incomingSettings and clamps only its routing indices and latency. It then lets the
 * stream operations accept or refuse the new buffer count and rate, and clears the link rings and
 * counters the routing touches. Finally it commits the record to engine->settings, saves it,
 * derives hwSourcePort again and sets the output map.
 */
#include "engine/core/settings_application.h"

#include "engine/core/engine_context.h"
#include "engine/core/settings_persistence.h"
#include "shared/rate_table.h"
#include "shared/shared_access.h"

namespace {

// Both indices later address linkPortRings and linkPeriodCounters, so they are clamped before any
// lookup; linkWeave entry e stands for kind e / ENGINE_CHANNEL_COUNT and channel e %
// ENGINE_CHANNEL_COUNT.
void ValidateRoutingIndices(kalix::SettingsRecord* record) {
    for (ULONG e = 0; e < kalix::kLinkWeaveEntryCount; ++e) {
        kalix::LinkWeaveEntry& entry = record->linkWeave[e];
        if (entry.targetKind < 0 || entry.targetKind >= static_cast<int32_t>(ENGINE_KIND_COUNT)) {
            entry.targetKind = 0;
        }
        if (entry.targetPort < 0 || entry.targetPort >= static_cast<int32_t>(ENGINE_PORT_COUNT)) {
            // An out-of-range port falls back to the entry's own channel, e %
            // ENGINE_CHANNEL_COUNT, not to port 0.
            entry.targetPort = static_cast<int32_t>(e % ENGINE_CHANNEL_COUNT);
        }
    }
}

void ValidateLatency(kalix::SettingsRecord* record) {
    if (record->latency < kalix::kMinLatency || record->latency > kalix::kMaxLatency) {
        record->latency = kalix::kMaxLatency;
    }
}

void ResetLinkCounter(ENGINE_CONTEXT* engine, ULONG kind, ULONG port) {
    kalix::StoreShared(engine->linkPeriodCounters[kind][port], 0);
}

} // namespace

void ValidateSettingsRecord(kalix::SettingsRecord* record) {
    if (!kalix::IsSupportedRate(record->sampleRate)) {
        record->sampleRate = kalix::kDefaultSampleRate;
    }
    ValidateLatency(record);
    if (record->irpBuffers < kalix::kMinIrpBuffers || record->irpBuffers > kalix::kMaxIrpBuffers) {
        record->irpBuffers = kalix::kDefaultIrpBuffers;
    }
    for (ULONG slot = 0; slot < kalix::kOutputPortCount; ++slot) {
        if (record->outputSource[slot] < 0 ||
            record->outputSource[slot] >= static_cast<int32_t>(kalix::kOutputPortCount)) {
            record->outputSource[slot] = static_cast<int32_t>(slot);
        }
    }
    ValidateRoutingIndices(record);
}

void DeriveHardwareSources(kalix::SettingsRecord* record) {
    for (kalix::LinkWeaveEntry& entry : record->linkWeave) {
        entry.hwSourcePort = kalix::kNoHardwareSource;
    }
    for (ULONG input = 0; input < kalix::kInputPortCount; ++input) {
        const kalix::LinkWeaveEntry& source = record->linkWeave[KIND_INPUT * ENGINE_CHANNEL_COUNT + input];
        // Out-of-range targets are skipped, not clamped. This function may run on a record that
        // was never validated, and the target selects which linkWeave slot is written below.
        if (source.sendEnable == 0 || source.targetKind < 0 ||
            source.targetKind >= static_cast<int32_t>(ENGINE_KIND_COUNT) || source.targetPort < 0 ||
            source.targetPort >= static_cast<int32_t>(ENGINE_PORT_COUNT)) {
            continue;
        }
        record->linkWeave[source.targetKind * ENGINE_CHANNEL_COUNT + source.targetPort].hwSourcePort =
            static_cast<int32_t>(input);
    }
}

bool SetOutputMap(ENGINE_CONTEXT* engine) {
    bool changed = false;
    for (ULONG slot = 0; slot < kalix::kOutputPortCount; ++slot) {
        int32_t source = engine->settings.outputSource[slot];
        if (source < 0 || source >= static_cast<int32_t>(kalix::kOutputPortCount)) {
            source = static_cast<int32_t>(slot);
        }
        if (engine->outputMap[slot] != source) {
            changed = true;
            engine->outputMap[slot] = source;
        }
    }
    return changed;
}

NTSTATUS ApplySettingsRecord(ENGINE_CONTEXT* engine, const kalix::SettingsRecord* record) {
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    kalix::SettingsRecord& incoming = engine->incomingSettings;
    kalix::SettingsRecord& current = engine->settings;
    incoming = *record;
    ValidateRoutingIndices(&incoming);
    ValidateLatency(&incoming);

    // The short-circuit calls SetIrpBuffers only for a real change. Keeping the old value on
    // failure makes the committed record match what the stream actually runs with.
    if (incoming.irpBuffers != current.irpBuffers &&
        !NT_SUCCESS(engine->streamOps->SetIrpBuffers(engine, incoming.irpBuffers))) {
        incoming.irpBuffers = current.irpBuffers;
    }
    if (incoming.sampleRate != current.sampleRate &&
        !NT_SUCCESS(engine->streamOps->SetSampleRate(engine, incoming.sampleRate))) {
        incoming.sampleRate = current.sampleRate;
    }

    for (ULONG e = 0; e < kalix::kLinkWeaveEntryCount; ++e) {
        const kalix::LinkWeaveEntry& now = incoming.linkWeave[e];
        const kalix::LinkWeaveEntry& before = current.linkWeave[e];
        if (now.sendEnable != before.sendEnable || now.receiveEnable != before.receiveEnable ||
            now.targetPort != before.targetPort) {
            // The ring and counter cleared are those of the port the entry targets now, not its
            // previous target.
            kalix::RingFlush(engine->linkPortRings[now.targetKind][now.targetPort]);
            ResetLinkCounter(engine, static_cast<ULONG>(now.targetKind), static_cast<ULONG>(now.targetPort));
        }
        ResetLinkCounter(engine, e / ENGINE_CHANNEL_COUNT, e % ENGINE_CHANNEL_COUNT);
    }

    current = incoming;
    // The record is saved before its hwSourcePort fields are derived again, so the stored copy
    // keeps the values that came with the caller's record.
    SaveSettingsRecord(engine->physicalDeviceObject, &current, sizeof current);

    DeriveHardwareSources(&current);
    // SetOutputMap reads engine->settings, so it must follow the commit above.
    if (SetOutputMap(engine)) {
        EngineCoreZeroPeaks(engine);
    }
    return STATUS_SUCCESS;
}
