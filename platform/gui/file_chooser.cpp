/*
 * Runs a modal file-picking window that it draws itself: a path field, a scrolling list of one
 * folder's entries, and OK and Cancel boxes. ChooseOnDisplay builds a Chooser from the
 * OPENFILENAMEW, stores its address in the window's extra bytes, and runs its own message loop
 * until the Chooser's done flag is set. Key messages go straight to Key; all other messages go
 * through ChooserProc. Open, Accept and Pick change the field, folder and entries, then invalidate
 * the window so Paint redraws from that one shared state. FilterPatterns and FolderEntries turn
 * the dialog's filter and the current folder into the listed rows.
 */
#include "platform/gui/file_chooser.h"
#include "platform/gui/text_fonts.h"
#include "platform/text/utf.h"

#include <algorithm>
#include <filesystem>
#include <fnmatch.h>
#include <mutex>
#include <unistd.h>

namespace kalix::gui {
namespace {

constexpr const char16_t* kChooserClass = u"KxFileChooser";
// Byte offset of the Chooser pointer in the window's extra bytes; the class reserves exactly
// sizeof(LONG_PTR), so 0 is the only offset that fits.
constexpr int kStateSlot = 0;
// Pixel sizes used by LayOut and by row hit-testing.
constexpr LONG kRowHeight = 18;
constexpr LONG kMargin = 8;
constexpr LONG kFieldHeight = 24;
constexpr LONG kButtonWidth = 76;
constexpr LONG kButtonHeight = 26;

// Paths are kept as UTF-16 text in the Chooser and converted through UTF-8 only where the
// filesystem is touched.
std::filesystem::path PathOf(const std::u16string& text) {
    return std::filesystem::path(KxUtf16ToUtf8Lossy(text));
}

std::u16string TextOf(const std::filesystem::path& path) {
    return KxUtf8ToUtf16Lossy(path.string());
}

// Empty text is rejected before any filesystem call, and errors are swallowed, so a missing or
// unreadable path counts as not a folder.
bool IsFolder(const std::u16string& text) {
    std::error_code ignored;
    return !text.empty() && std::filesystem::is_directory(PathOf(text), ignored);
}

// State shared by the window procedure, Key and the message loop; it lives on ChooseOnDisplay's
// stack and is reached through the window's extra slot.
struct Chooser {
    // Empty means every file is listed.
    std::vector<std::u16string> patterns;
    bool mustExist = false;   // OFN_FILEMUSTEXIST: only a file that is there answers
    std::u16string extension; // the default extension, for that check
    std::u16string folder;    // absolute, without a trailing slash (but the root)
    // The path being edited; typing and Backspace only change its end.
    std::u16string field;
    // Rows, selected and first all index into this vector.
    std::vector<std::u16string> entries;
    int first = 0;     // the first row shown
    int selected = -1; // the row picked last
    // Ends ChooseOnDisplay's loop; set by Accept, Cancel, Escape and closing the window.
    bool done = false;
    // Stays empty on cancel, so done without an answer means cancelled.
    std::optional<std::u16string> answer;
};

// Client-area rectangles, recomputed from the client size on every paint, click and scroll, so a
// resize needs no cached state.
struct Layout {
    RECT field;
    RECT list;
    RECT ok;
    RECT cancel;
};

// Example: a 400 x 320 client gives the field {8,8,392,32}, the list {8,40,392,278}, Cancel
// {316,286,392,312} and OK {232,286,308,312}.
Layout LayOut(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    const LONG w = client.right;
    const LONG h = client.bottom;
    Layout layout{};
    layout.field = RECT{kMargin, kMargin, w - kMargin, kMargin + kFieldHeight};
    layout.list = RECT{kMargin, layout.field.bottom + kMargin, w - kMargin, h - 2 * kMargin - kButtonHeight};
    layout.cancel = RECT{w - kMargin - kButtonWidth, h - kMargin - kButtonHeight, w - kMargin, h - kMargin};
    layout.ok = RECT{layout.cancel.left - kMargin - kButtonWidth, layout.cancel.top,
                     layout.cancel.left - kMargin, layout.cancel.bottom};
    return layout;
}

int VisibleRows(HWND window) {
    const Layout layout = LayOut(window);
    // The 2 pixels are the list's one-pixel frame at top and bottom; with the list above, (278 -
    // 40 - 2) / 18 = 13 rows. At least 1 is returned, even when the list has no room.
    return std::max<int>(1, static_cast<int>((layout.list.bottom - layout.list.top - 2) / kRowHeight));
}

std::u16string FolderPrefix(const std::u16string& folder) {
    // The root already ends with a separator, so "/" joined with "etc" gives "/etc", not "//etc".
    return folder == u"/" ? folder : folder + u"/";
}

void Open(Chooser& chooser, const std::u16string& folder) {
    std::error_code ignored;
    // weakly_canonical resolves "." and ".." and follows links as far as the path exists; an empty
    // result falls back to the text as given.
    std::filesystem::path made = std::filesystem::weakly_canonical(PathOf(folder), ignored);
    if (made.empty()) {
        made = PathOf(folder);
    }
    chooser.folder = TextOf(made);
    // Keeps the folder invariant: "/home/x/" becomes "/home/x", while "/" stays.
    if (chooser.folder.size() > 1 && chooser.folder.back() == u'/') {
        chooser.folder.pop_back();
    }
    chooser.entries = FolderEntries(chooser.folder, chooser.patterns);
    chooser.field = FolderPrefix(chooser.folder);
    // The old scroll offset and selection may not fit the new listing, so both are reset.
    chooser.first = 0;
    chooser.selected = -1;
}

// Enter or OK: a folder opens, a name (relative to the folder shown) answers.
void Accept(HWND window, Chooser& chooser) {
    std::u16string text = chooser.field;
    if (text.empty()) {
        return;
    }
    // A relative name is joined to the folder shown: "a.txt" in "/tmp" becomes "/tmp/a.txt".
    if (text[0] != u'/') {
        text = FolderPrefix(chooser.folder) + text;
    }
    // An existing folder is opened rather than answered, and the field then shows that folder's
    // prefix.
    if (IsFolder(text)) {
        Open(chooser, text);
        InvalidateRect(window, nullptr, FALSE);
        return;
    }
    if (text.back() == u'/') {
        return; // a folder that is not there
    }
    // Either the text itself or the text plus "." and the default extension must be a regular
    // file: "/tmp/song" with extension "wav" passes when "/tmp/song.wav" exists. The answer keeps
    // the typed text.
    if (chooser.mustExist) {
        std::error_code ignored;
        const bool there =
            std::filesystem::is_regular_file(PathOf(text), ignored) ||
            (!chooser.extension.empty() &&
             std::filesystem::is_regular_file(PathOf(text + u"." + chooser.extension), ignored));
        if (!there) {
            return; // the person types on
        }
    }
    chooser.answer = text;
    chooser.done = true;
}

void Pick(HWND window, Chooser& chooser, int row, bool twice) {
    // A click below the last entry yields a row past the end, which is ignored here.
    if (row < 0 || row >= static_cast<int>(chooser.entries.size())) {
        return;
    }
    const std::u16string& entry = chooser.entries[static_cast<size_t>(row)];
    if (entry == u"../") {
        // The parent of "/a" is "/", and FolderEntries lists no "../" at the root, so climbing
        // stops there.
        Open(chooser, TextOf(PathOf(chooser.folder).parent_path()));
    } else if (entry.back() == u'/') {
        // A folder entry carries a trailing "/", which is stripped before it is opened.
        Open(chooser, FolderPrefix(chooser.folder) + entry.substr(0, entry.size() - 1));
    } else {
        chooser.field = FolderPrefix(chooser.folder) + entry;
        chooser.selected = row;
        // Only a double click on a file accepts it; a single click just fills the field and
        // highlights the row.
        if (twice) {
            Accept(window, chooser);
        }
    }
    InvalidateRect(window, nullptr, FALSE);
}

void Button(HDC dc, const RECT& box, const char16_t* text) {
    FillRect(dc, &box, GetSysColorBrush(COLOR_BTNFACE));
    FrameRect(dc, &box, GetSysColorBrush(COLOR_WINDOWFRAME));
    // DrawTextW takes a writable rectangle, so the const box is copied.
    RECT inside = box;
    DrawTextW(dc, text, -1, &inside, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
}

void Paint(HWND window, const Chooser& chooser) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    const Layout layout = LayOut(window);
    RECT client{};
    GetClientRect(window, &client);
    // WM_ERASEBKGND is suppressed, so this full fill is what clears the previous frame.
    FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 0, &metrics, 0);
    // A font is made on every paint from the system message font. It is deselected before
    // DeleteObject, because an object still selected into a device context is not deleted.
    HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(font));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));

    FillRect(dc, &layout.field, GetSysColorBrush(COLOR_WINDOW));
    FrameRect(dc, &layout.field, GetSysColorBrush(COLOR_WINDOWFRAME));
    const std::u16string shown = chooser.field + u"|"; // the caret stays at the end
    RECT measure{0, 0, 0, 0};
    // With DT_CALCRECT nothing is drawn; measure.right receives the text's width.
    DrawTextW(dc, shown.c_str(), static_cast<int>(shown.size()), &measure, DT_CALCRECT | DT_SINGLELINE);
    RECT text{layout.field.left + 4, layout.field.top, layout.field.right - 4, layout.field.bottom};
    // A long path shows its end, where the typing is.
    const UINT align = measure.right > text.right - text.left ? DT_RIGHT : DT_LEFT;
    DrawTextW(dc, shown.c_str(), static_cast<int>(shown.size()), &text, DT_SINGLELINE | DT_VCENTER | align);

    FillRect(dc, &layout.list, GetSysColorBrush(COLOR_WINDOW));
    FrameRect(dc, &layout.list, GetSysColorBrush(COLOR_WINDOWFRAME));
    const int rows = VisibleRows(window);
    for (int i = 0; i < rows; ++i) {
        const int index = chooser.first + i;
        if (index >= static_cast<int>(chooser.entries.size())) {
            break;
        }
        // Row i spans list.top + 1 + i * 18 to the next multiple; the click handler inverts this
        // mapping.
        RECT row{layout.list.left + 1, layout.list.top + 1 + i * kRowHeight, layout.list.right - 1,
                 layout.list.top + 1 + (i + 1) * kRowHeight};
        // selected is an index into entries, not a visible row, so the highlight follows the entry
        // while scrolling.
        const bool picked = index == chooser.selected;
        if (picked) {
            FillRect(dc, &row, GetSysColorBrush(COLOR_HIGHLIGHT));
        }
        SetTextColor(dc, GetSysColor(picked ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        row.left += 4;
        const std::u16string& entry = chooser.entries[static_cast<size_t>(index)];
        DrawTextW(dc, entry.c_str(), static_cast<int>(entry.size()), &row,
                  DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    }
    // Rows may have left the highlight text colour set.
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    Button(dc, layout.ok, u"OK");
    Button(dc, layout.cancel, u"Cancel");
    SelectObject(dc, previous);
    DeleteObject(reinterpret_cast<HGDIOBJ>(font));
    EndPaint(window, &paint);
}

LRESULT CALLBACK ChooserProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* chooser = reinterpret_cast<Chooser*>(GetWindowLongPtrW(window, kStateSlot));
    // Messages sent before the pointer is stored (during CreateWindowExW) or after it is cleared
    // get default handling.
    if (chooser == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
    case WM_PAINT:
        Paint(window, *chooser);
        return 0;
    case WM_ERASEBKGND:
        // Nonzero tells the system the background is handled; Paint fills it.
        return 1;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        const Layout layout = LayOut(window);
        if (PtInRect(&layout.ok, at)) {
            Accept(window, *chooser);
        } else if (PtInRect(&layout.cancel, at)) {
            chooser->done = true;
        } else if (PtInRect(&layout.list, at)) {
            Pick(window, *chooser,
                 chooser->first + static_cast<int>((at.y - layout.list.top - 1) / kRowHeight),
                 message == WM_LBUTTONDBLCLK);
        }
        return 0;
    }
    case WM_MOUSEWHEEL: {
        // Each notch moves three rows; a positive delta scrolls up.
        const int step = GET_WHEEL_DELTA_WPARAM(wParam) > 0 ? -3 : 3;
        // last is the largest first row that still fills the list: 20 entries and 13 rows give 7.
        const int last = std::max(0, static_cast<int>(chooser->entries.size()) - VisibleRows(window));
        chooser->first = std::clamp(chooser->first + step, 0, last);
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    }
    case WM_CLOSE:
        // The window is not destroyed here; the loop ends and ChooseOnDisplay destroys it.
        chooser->done = true;
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// Keys are the chooser's whichever window they were sent to (its owner is disabled).
void Key(HWND window, Chooser& chooser, const MSG& message) {
    if (message.message == WM_CHAR) {
        const auto c = static_cast<char16_t>(message.wParam);
        // Control characters below 0x20 and DEL are dropped; Enter, Backspace and Escape are
        // handled as WM_KEYDOWN below.
        if (c >= 0x20 && c != 0x7F) {
            chooser.field += c;
            // Typed text no longer names the picked row, so the highlight goes.
            chooser.selected = -1;
            InvalidateRect(window, nullptr, FALSE);
        }
        return;
    }
    if (message.message != WM_KEYDOWN) {
        return;
    }
    switch (message.wParam) {
    case VK_ESCAPE:
        chooser.done = true;
        break;
    case VK_RETURN:
        Accept(window, chooser);
        break;
    case VK_BACK:
        if (!chooser.field.empty()) {
            chooser.field.pop_back();
            InvalidateRect(window, nullptr, FALSE);
        }
        break;
    default:
        break;
    }
}

bool Matches(const std::string& name, const std::vector<std::string>& patterns) {
    if (patterns.empty()) {
        return true;
    }
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        // "*.*" matches every name, even one without a dot, which fnmatch alone would reject;
        // FNM_CASEFOLD lets "*.WAV" match "a.wav".
        return pattern == "*.*" || fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
    });
}

} // namespace

std::vector<std::u16string> FilterPatterns(LPCWSTR filter, DWORD index) {
    std::vector<std::u16string> lists;
    // The filter is a run of description and pattern-list string pairs, ended by an empty string.
    for (const char16_t* at = filter; at != nullptr && *at != u'\0';) {
        at += std::char_traits<char16_t>::length(at) + 1; // the description
        if (*at == u'\0') {
            break; // a description without patterns ends the filter
        }
        lists.emplace_back(at);
        at += lists.back().size() + 1;
    }
    std::vector<std::u16string> patterns;
    if (lists.empty()) {
        return patterns;
    }
    // An index past the entries takes the first, as 0 does.
    const std::u16string& list = index >= 1 && index <= lists.size() ? lists[index - 1] : lists[0];
    // Splits on ';' and skips empty pieces. Example: "*.wav;*.aif" (11 characters) gives "*.wav"
    // (end 5, next start 6), then "*.aif" (end 11, next start 12 stops). The <= lets the piece
    // after the last ';' be read.
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(u';', start);
        end = end == std::u16string::npos ? list.size() : end;
        if (end > start) {
            patterns.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return patterns;
}

std::vector<std::u16string> FolderEntries(const std::u16string& folder,
                                          const std::vector<std::u16string>& patterns) {
    std::vector<std::string> wanted;
    for (const std::u16string& pattern : patterns) {
        wanted.push_back(KxUtf16ToUtf8Lossy(pattern));
    }
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::error_code error;
    // Iteration stops at the first error, including failure to open the folder.
    for (std::filesystem::directory_iterator it(PathOf(folder), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            continue;
        }
        std::error_code ignored;
        // Folders are listed whatever the patterns say; only files are filtered.
        if (it->is_directory(ignored)) {
            folders.push_back(name + "/");
        } else if (Matches(name, wanted)) {
            files.push_back(name);
        }
    }
    std::vector<std::u16string> entries;
    // Any error discards the partial listing, so the result has no "../" row either.
    if (error) {
        return entries;
    }
    // Each group is sorted by UTF-8 bytes, so uppercase names come before lowercase ones.
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    if (folder != u"/") {
        entries.push_back(u"../");
    }
    for (const std::string& name : folders) {
        entries.push_back(KxUtf8ToUtf16Lossy(name));
    }
    for (const std::string& name : files) {
        entries.push_back(KxUtf8ToUtf16Lossy(name));
    }
    return entries;
}

std::optional<std::u16string> ChooseOnDisplay(const OPENFILENAMEW& dialog, const std::u16string& title) {
    static std::once_flag registered;
    // The class is registered once per process; std::call_once also makes this safe when two
    // threads open a chooser together.
    std::call_once(registered, [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        // CS_DBLCLKS is what makes WM_LBUTTONDBLCLK arrive for Pick's double click.
        windowClass.style = CS_DBLCLKS;
        windowClass.lpfnWndProc = ChooserProc;
        // Room for the Chooser pointer at kStateSlot.
        windowClass.cbWndExtra = sizeof(LONG_PTR);
        windowClass.lpszClassName = kChooserClass;
        RegisterClassExW(&windowClass);
    });
    Chooser chooser;
    chooser.patterns = FilterPatterns(dialog.lpstrFilter, dialog.nFilterIndex);
    chooser.mustExist = (dialog.Flags & OFN_FILEMUSTEXIST) != 0;
    if (dialog.lpstrDefExt != nullptr) {
        chooser.extension = dialog.lpstrDefExt;
    }
    std::u16string folder;
    if (dialog.lpstrInitialDir != nullptr && dialog.lpstrInitialDir[0] != u'\0') {
        folder = dialog.lpstrInitialDir;
    } else {
        std::error_code ignored;
        folder = TextOf(std::filesystem::current_path(ignored));
    }
    // With no initial folder and no current path, the chooser starts at the root.
    Open(chooser, folder.empty() ? u"/" : folder);
    // The initial name: a path of its own, or a name in the initial folder.
    const std::u16string initial(dialog.lpstrFile);
    if (!initial.empty()) {
        chooser.field = initial[0] == u'/' ? initial : FolderPrefix(chooser.folder) + initial;
    }

    // A stale owner handle is treated as no owner.
    const HWND owner = dialog.hwndOwner != nullptr && IsWindow(dialog.hwndOwner) ? dialog.hwndOwner : nullptr;
    const HWND window = CreateWindowExW(0, kChooserClass, title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                        120, 100, 420, 360, owner, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        return std::nullopt;
    }
    // Stored after creation, so messages sent during creation get default handling.
    SetWindowLongPtrW(window, kStateSlot, reinterpret_cast<LONG_PTR>(&chooser));
    // Only an owner that this call disabled is re-enabled afterwards.
    const bool ownerWasEnabled = owner != nullptr && IsWindowEnabled(owner);
    if (ownerWasEnabled) {
        EnableWindow(owner, FALSE);
    }
    ShowWindow(window, SW_SHOW);
    SetActiveWindow(window);
    SetFocus(window);
    UpdateWindow(window);
    while (!chooser.done && IsWindow(window)) {
        MSG message{};
        // On WM_QUIT (0) or an error (-1), the quit is posted again so the caller's loop also
        // ends, and any answer is discarded.
        if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
            PostQuitMessage(static_cast<int>(message.wParam));
            chooser.answer.reset();
            break;
        }
        // Keys are never dispatched, so no other window of the thread sees them while the chooser
        // runs.
        if (message.message == WM_KEYDOWN || message.message == WM_CHAR) {
            Key(window, chooser, message);
            continue;
        }
        if (message.message == WM_KEYUP) {
            continue;
        }
        DispatchMessageW(&message);
    }
    if (ownerWasEnabled) {
        EnableWindow(owner, TRUE);
        SetActiveWindow(owner);
    }
    if (IsWindow(window)) {
        // The pointer is cleared before destruction, so messages sent while the window is
        // destroyed don't touch the Chooser, which goes out of scope on return.
        SetWindowLongPtrW(window, kStateSlot, 0);
        DestroyWindow(window);
    }
    return chooser.answer;
}

} // namespace kalix::gui
