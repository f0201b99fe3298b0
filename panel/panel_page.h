// The pages the main dialog hosts, seen through one interface, and the container that
// holds them. The channel-strip page (faders, meters, mute and link buttons) is built
// on this; until then ChannelPage is its frame: the page window with its picture,
// the configuration it was given and the levels it was last shown.
#pragma once

#include "devctl/device_link.h"
#include "panel/app_framework.h"
#include "shared/panel_config_record.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kalix::panel {

inline constexpr std::size_t kLevelCount = 32;
using Levels = std::array<uint8_t, kLevelCount>;

class PanelPage {
public:
    virtual ~PanelPage() = default;
    virtual void ResetPeakHold() = 0;
    virtual void RepaintSilentMeters(const Levels& levels) = 0;
    virtual void UpdateMeters(const Levels& levels) = 0;
    virtual void ApplyConfig(const PanelConfigRecord& record) = 0;
    virtual void ShowControls(bool show) = 0;
    virtual void AttachDevice(DeviceLink* link) = 0;
    virtual void DetachDevice() = 0;
    virtual void DestroyPage() = 0;
    void ShowControlsAgain(bool show) { ShowControls(show); }
};

class ChannelPage final : public Dialog, public PanelPage {
public:
    // Creates the page window (hidden) inside `owner` at (0, 0).
    bool CreatePage(HWND owner);

    void ResetPeakHold() override { ++peakResets_; }
    void RepaintSilentMeters(const Levels& levels) override { silentLevels_ = levels; }
    void UpdateMeters(const Levels& levels) override { levels_ = levels; }
    void ApplyConfig(const PanelConfigRecord& record) override;
    void ShowControls(bool show) override;
    void AttachDevice(DeviceLink* link) override { link_ = link; }
    void DetachDevice() override { link_ = nullptr; }
    void DestroyPage() override { Destroy(); }

    const PanelConfigRecord& Config() const { return config_; }
    const Levels& LastLevels() const { return levels_; }
    int PeakResets() const { return peakResets_; }
    bool Attached() const { return attached_; }

protected:
    std::optional<INT_PTR> OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    PanelConfigRecord config_ = PanelConfigRecord{};
    Levels levels_{};
    Levels silentLevels_{};
    DeviceLink* link_ = nullptr;
    int peakResets_ = 0;
    bool attached_ = false;
};

// Holds the pages and calls one operation on each of them in order.
class PageContainer {
public:
    ~PageContainer();
    void Add(std::unique_ptr<PanelPage> page) { pages_.push_back(std::move(page)); }
    void Select(std::size_t index);
    template <typename Operation> void ForEach(Operation operation) {
        for (const std::unique_ptr<PanelPage>& page : pages_) {
            operation(*page);
        }
    }
    void Clear();

private:
    std::vector<std::unique_ptr<PanelPage>> pages_;
    std::size_t selected_ = 0;
};

} // namespace kalix::panel
