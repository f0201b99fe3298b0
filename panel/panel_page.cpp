#include "panel/panel_page.h"

#include "panel/panel_identifiers.h"
#include "panelkit/kit.h"
#include "platform/gui/resources.h"

namespace kalix::panel {

namespace {
// The page leaves the dialog's right-hand column (the output-mode buttons) uncovered.
constexpr int kPageRightMargin = 85;
} // namespace

bool ChannelPage::CreatePage(HWND owner) {
    if (!Create(MAKEINTRESOURCEW(kPageDialogId), owner)) {
        return false;
    }
    const SIZE size = panelkit::BitmapSize(panelkit::GetBitmap(nullptr, u"BAK_PAGE_CONTROL"));
    SetWindowPos(Handle(), nullptr, 0, 0, size.cx - kPageRightMargin, size.cy, SWP_NOZORDER);
    ShowWindow(Handle(), SW_HIDE);
    return true;
}

void ChannelPage::ApplyConfig(const PanelConfigRecord& record) {
    attached_ = true;
    config_ = record;
}

void ChannelPage::ShowControls(bool show) {
    if (Handle() != nullptr) {
        ShowWindow(Handle(), show ? SW_SHOW : SW_HIDE);
    }
}

std::optional<INT_PTR> ChannelPage::OnMessage(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(Handle(), &paint);
        HBITMAP picture = panelkit::GetBitmap(nullptr, u"BAK_PAGE_CONTROL");
        if (picture != nullptr) {
            HDC memory = CreateCompatibleDC(dc);
            HGDIOBJ previous = SelectObject(memory, reinterpret_cast<HGDIOBJ>(picture));
            const SIZE size = panelkit::BitmapSize(picture);
            BitBlt(dc, 0, 0, size.cx, size.cy, memory, 0, 0, SRCCOPY);
            SelectObject(memory, previous);
            DeleteDC(memory);
        }
        EndPaint(Handle(), &paint);
        return 0;
    }
    case WM_COMMAND:
        // Enter and Escape do nothing on a page.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            return TRUE;
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

PageContainer::~PageContainer() {
    Clear();
}

void PageContainer::Select(std::size_t index) {
    for (const std::unique_ptr<PanelPage>& page : pages_) {
        page->ShowControls(false);
    }
    if (index < pages_.size()) {
        pages_[index]->ShowControls(true);
        selected_ = index;
    }
}

void PageContainer::Clear() {
    for (const std::unique_ptr<PanelPage>& page : pages_) {
        page->DestroyPage();
    }
    pages_.clear();
}

} // namespace kalix::panel
