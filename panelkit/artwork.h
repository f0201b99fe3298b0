// The panel's pictures as resources: the PNG files kalix16-artwork draws at build time,
// each registered as the bitmap resource of its name ("BAK", "LW_F_VIRTUAL", ...);
// "ICON_128" also becomes icon resource 128, the application icon.
#pragma once

#include <string>

namespace kalix::panelkit {

inline constexpr unsigned kApplicationIconId = 128;

// Registers every NAME.png of `folder`; returns how many pictures it registered (0 when
// the folder is missing or holds none).
int RegisterArtwork(const std::string& folder);

} // namespace kalix::panelkit
