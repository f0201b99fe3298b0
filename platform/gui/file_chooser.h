// The file chooser shown on a display by GetOpenFileNameW/GetSaveFileNameW: a path
// field, the folder's entries that match the filter, OK and Cancel. Typing edits the
// field; Enter (or OK) on a folder opens it, on a name answers it (with OFN_FILEMUSTEXIST
// only a file that is there); Escape cancels.
#pragma once

#include "platform/gui/dialogs.h"

#include <optional>
#include <string>
#include <vector>

namespace kalix::gui {

// The patterns ("*.wav", "*.*") of the filter's entry `index` (1-based; 0 = the first);
// empty when there is no filter (everything matches).
std::vector<std::u16string> FilterPatterns(LPCWSTR filter, DWORD index);
// The entries of `folder` as the chooser lists them: "../" first (but at the root),
// then the folders (named with a trailing "/"), then the files matching a pattern;
// each group sorted, hidden entries (a leading dot) left out. Empty when unreadable.
std::vector<std::u16string> FolderEntries(const std::u16string& folder,
                                          const std::vector<std::u16string>& patterns);
// Runs the chooser until answered; the path typed or picked, none when cancelled.
std::optional<std::u16string> ChooseOnDisplay(const OPENFILENAMEW& dialog, const std::u16string& title);

} // namespace kalix::gui
