// Where a changed record goes: the panel, or the device request by request.
#include "cmd/cmd_session.h"
#include "cmd/panel_handover.h"

#include <cstdint>
#include <string>

namespace kalix::cmd {

void SendToPanel(CmdSession& session) {
    if (!HandOverToPanel(session.panel, session.record)) {
        session.RequestFailed("Send settings to panel");
    }
}

void SetVolume(CmdSession& session, uint32_t channel, uint32_t volume) {
    if (!session.controller.setOutVolume(channel, volume)) {
        const std::string what = "Set volume on ch " + std::to_string(channel + 1);
        session.RequestFailed(what.c_str());
    }
}

void ApplyWholeRecord(CmdSession& session) {
    if (session.panel != nullptr) {
        SendToPanel(session);
        return;
    }
    // ApplyRecord's steps, each checked so that the run can say which one failed.
    const SettingsRecord& record = session.record;
    if (!session.link.ApplySettings(&record)) {
        session.RequestFailed("Apply settings");
    }
    // GetLatency answers 0 only when it fails: no period is 0 frames long.
    const uint32_t latency = session.link.GetLatency();
    if (latency == 0) {
        session.RequestFailed("Read latency");
    }
    if (latency != record.latency && !session.link.SetLatency(record.latency, 0)) {
        session.RequestFailed("Set latency");
    }
    for (uint32_t c = 0; c < kOutputPortCount; ++c) {
        const uint32_t volume = record.channels[c].mute == 1 ? 0 : record.channels[c].volume;
        SetVolume(session, c, volume);
    }
}

} // namespace kalix::cmd
