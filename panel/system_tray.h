// The panel's icon in the notification area: added for the main dialog with the tray
// menu's id as icon id; a left click or double click sends the menu's default command
// ("&Open") to the main window, a right click shows the menu at the cursor. The icon
// goes with the object.
#pragma once

#include "panel/app_framework.h"

namespace kalix::panel {

class SystemTray final : public Window {
public:
    ~SystemTray() override;

    // Adds the icon; false (and no icon) when it cannot be added.
    bool Create(HWND owner, UINT callbackMessage, LPCWSTR tip, HICON icon, UINT menuId);
    // The owner's callback message, unchanged: (icon id, mouse message).
    void OnTrayNotification(WPARAM id, LPARAM mouseMessage);
    bool Enabled() const { return enabled_; }
    void RemoveIcon();

private:
    HWND owner_ = nullptr;
    UINT id_ = 0;
    UINT callbackMessage_ = 0;
    bool enabled_ = false;
};

} // namespace kalix::panel
