// The panel's resources declared in code: the main menu (164), the tray menu (163),
// the dialog templates of the main dialog (102), the channel-strip page (154) and the
// about box (100), and the string table. The pictures come from the control kit's
// artwork (RegisterArtwork), which also gives the application icon (128).
#pragma once

namespace kalix::panel {

// Adds every resource above; false when one cannot be added.
bool AddPanelResources();

} // namespace kalix::panel
