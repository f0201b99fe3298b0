// The state of one Kalix16Cmd run, shared by its commands (inside cmd/ only): the
// device link and the controller whose sink it is, the settings record buffer, the
// panel window found at start, the console streams and the exit status so far.
#pragma once

#include "cmd/kalix16_cmd.h"
#include "devctl/device_link.h"
#include "devctl/qel_controller.h"
#include "devctl/settings_document.h"
#include "platform/win32/win_types.h"
#include "shared/settings_record.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace kalix::cmd {

struct CmdArguments {
    std::u16string command; // upper case
    std::u16string first;   // upper case
    std::u16string second;  // upper case
    std::u16string secondAsTyped;
};

struct CmdSession {
    CmdSession(HWND panelWindow, std::FILE* output, std::FILE* errors)
        : panel(panelWindow), out(output), err(errors), document(output) {}

    HWND panel;
    std::FILE* out;
    std::FILE* err;
    DeviceLink link;
    QELController controller;
    SettingsRecord record{};
    SettingsDocument document;
    CmdExit exit = CmdExit::Success;

    // Keeps the first failure as the run's exit status.
    void Fail(CmdExit status) {
        if (exit == CmdExit::Success) {
            exit = status;
        }
    }
    // Prints "<what> failed" on the error stream and records a failed request.
    void RequestFailed(const char* what);
};

// The commands; each prints its messages and records its failures in the session.
void RunRouting(CmdSession& session, const CmdArguments& args);
void RunVolume(CmdSession& session, const CmdArguments& args);
void RunSave(CmdSession& session, const CmdArguments& args);
void RunLoad(CmdSession& session, const CmdArguments& args);

// Hands session.record to the panel found at start.
void SendToPanel(CmdSession& session);
// setOutVolume of the controller (channel 0..7).
void SetVolume(CmdSession& session, uint32_t channel, uint32_t volume);
// Applies session.record (normalised by the caller): to the panel when one was found
// at start, otherwise to the device as ApplyRecord does, reporting each step that
// fails.
void ApplyWholeRecord(CmdSession& session);

// For printing: UTF-8, an unpaired surrogate as U+FFFD.
std::string Printable(const std::u16string& text);

} // namespace kalix::cmd
