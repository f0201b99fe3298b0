// Kalix16Pan's application: one panel per window station (a named mutex), the hidden
// message window through which other programs reach it ("KALIX16 Class"), the profile,
// and the main dialog, which lives as long as the process.
#pragma once

#include "panel/app_framework.h"
#include "panel/main_dialog.h"
#include "platform/win32/station_mutex.h"

#include <memory>

namespace kalix::panel {

class MessageWindow final : public Window {
public:
    explicit MessageWindow(PanelDialog& dialog) : dialog_(dialog) {}
    ~MessageWindow() override { Destroy(); }
    bool CreateHidden();

protected:
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    PanelDialog& dialog_;
    HWND dialogHandle_ = nullptr;
};

class PanelApplication {
public:
    explicit PanelApplication(PanelOptions options);
    ~PanelApplication();

    // Up to the dialog's loop: false when another panel runs (it was asked to show
    // itself when it could be found) or the dialog could not be made.
    bool Start();
    // The dialog's loop, until "E&xit"; then the windows and the tray icon go.
    int Run();
    // Ends the panel's windows (Run does it at its end).
    void Shutdown();

    PanelDialog* Dialog() { return dialog_.get(); }
    MessageWindow* Messages() { return messages_.get(); }

private:
    PanelOptions options_;
    Profile profile_;
    std::unique_ptr<KxStationMutex> instance_;
    std::unique_ptr<PanelDialog> dialog_;
    std::unique_ptr<MessageWindow> messages_;
};

} // namespace kalix::panel
