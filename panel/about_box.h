// The about box: the firmware and driver versions over the "ABOUT_BACKGROUND" picture;
// a click on its OK key closes it, a click on the support line opens the support page.
#pragma once

#include "panel/app_framework.h"
#include "shared/version_record.h"

#include <string>

namespace kalix::panel {

// The text of a version record's field, read no further than the field itself.
template <std::size_t N> std::string FieldText(const char (&field)[N]) {
    std::size_t length = 0;
    while (length < N && field[length] != '\0') {
        ++length;
    }
    return std::string(field, length);
}

class AboutBox final : public Dialog {
public:
    AboutBox(const VersionRecord& firmware, const VersionRecord& driver, std::u16string supportUrl);

    std::u16string FirmwareText() const;
    std::u16string DriverText() const;

protected:
    BOOL OnInitDialog() override;
    std::optional<INT_PTR> OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    VersionRecord firmware_;
    VersionRecord driver_;
    std::u16string supportUrl_;
    POINT pressed_{-1, -1};
    HICON icon_ = nullptr;
};

// Opens `url` with the desktop's handler (xdg-open), without waiting for it.
bool OpenWebPage(const std::u16string& url);

} // namespace kalix::panel
