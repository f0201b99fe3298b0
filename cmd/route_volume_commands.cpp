// ROUT port source and VOL channel volume: one field of the record changes, and the
// record goes to the panel or the device.
#include "cmd/cmd_session.h"
#include "devctl/controller_model.h"

#include <cstdint>

namespace kalix::cmd {

namespace {

constexpr int kFirstPort = 1;
constexpr int kLastPort = 8;
constexpr int kMinVolume = 0;
constexpr int kMaxCommandVolume = 127;

// Both numbers in their ranges, or FALSE after the parser's message.
bool ParsePair(CmdSession& session, const CmdArguments& args, int& first, int firstMin, int firstMax,
               int& second, int secondMin, int secondMax) {
    if (!session.document.ParseNumber(args.first.c_str(), first, firstMin, firstMax) ||
        !session.document.ParseNumber(args.second.c_str(), second, secondMin, secondMax)) {
        session.Fail(CmdExit::NumberRefused);
        return false;
    }
    return true;
}

bool ReadSettings(CmdSession& session) {
    if (!session.link.GetSettings(&session.record)) {
        session.RequestFailed("Read settings");
        return false;
    }
    return true;
}

} // namespace

void RunRouting(CmdSession& session, const CmdArguments& args) {
    int port = 0;
    int source = 0;
    if (!ParsePair(session, args, port, kFirstPort, kLastPort, source, kFirstPort, kLastPort)) {
        return;
    }
    if (!ReadSettings(session)) {
        return;
    }
    std::fprintf(session.out, "ROUTING: %d - %d\n", port, source);
    session.record.outputSource[port - 1] = source - 1;
    NormalizeRecord(session.record);
    if (session.panel != nullptr) {
        SendToPanel(session);
    } else if (!session.link.ApplySettings(&session.record)) {
        session.RequestFailed("Apply settings");
    }
}

void RunVolume(CmdSession& session, const CmdArguments& args) {
    int channel = 0;
    int volume = 0;
    if (!ParsePair(session, args, channel, kFirstPort, kLastPort, volume, kMinVolume, kMaxCommandVolume)) {
        return;
    }
    std::fprintf(session.out, "VOLUME %d - %d\n", channel, volume);
    if (!ReadSettings(session)) {
        return;
    }
    ChannelSetting& setting = session.record.channels[channel - 1];
    // Volume 0 mutes and keeps the stored volume, so that unmuting restores it.
    if (volume == 0) {
        setting.mute = 1;
    } else {
        setting.mute = 0;
        setting.volume = static_cast<uint8_t>(volume);
    }
    NormalizeRecord(session.record);
    if (session.panel != nullptr) {
        SendToPanel(session);
        return;
    }
    // The record first: applying it restarts the streams, which drops codec bytes still
    // waiting for their packets, so a volume frame sent before it could be lost.
    if (!session.link.ApplySettings(&session.record)) {
        session.RequestFailed("Apply settings");
    }
    SetVolume(session, static_cast<uint32_t>(channel - 1), static_cast<uint32_t>(volume));
}

} // namespace kalix::cmd
