// The standard controls dialogs are made of: "Button" (push, default push, check box,
// owner-drawn) and "Static" (text). Registered once, at the first dialog.
#pragma once

namespace kalix::gui {

void RegisterStandardControls();

} // namespace kalix::gui
