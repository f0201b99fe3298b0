// The pages the main dialog hosts, seen through one interface, and the container that
// holds them. ChannelPage is the channel strip: ten input and eight output meters, eight
// output faders with their dB readouts, eight mute buttons and four pair-link buttons.
// It edits its own copy of the panel configuration and hands every change to the main
// dialog, which writes the gains, keeps the record and gives it back to every page.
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

inline constexpr std::size_t kInputMeterCount = 10;
inline constexpr std::size_t kOutputMeterCount = 8;
inline constexpr std::size_t kOutputLevelOffset = 16; // output levels follow the 16 input bytes
inline constexpr std::size_t kStripCount = 8;
inline constexpr std::size_t kLinkCount = 4;

// The last value each meter showed, shared by every page so that a page shown later
// continues where the others left off.
struct MeterMemory {
    std::array<int8_t, kInputMeterCount> inputs{};
    std::array<int8_t, kOutputMeterCount> outputs{};
    void Clear() { *this = MeterMemory{}; }
};

class PanelDialog;

class ChannelPage final : public Dialog, public PanelPage {
public:
    // `owner` hears of the user's changes once a configuration was applied.
    ChannelPage(PanelDialog* owner, MeterMemory& memory);

    // Creates the page window (hidden) inside `parent` at (0, 0) with its controls;
    // faders and buttons stay hidden until ShowControls.
    bool CreatePage(HWND parent);

    void ResetPeakHold() override;
    void RepaintSilentMeters(const Levels& levels) override;
    void UpdateMeters(const Levels& levels) override;
    void ApplyConfig(const PanelConfigRecord& record) override;
    void ShowControls(bool show) override;
    void AttachDevice(DeviceLink* link) override { link_ = link; }
    void DetachDevice() override { link_ = nullptr; }
    void DestroyPage() override;

    const PanelConfigRecord& Config() const { return config_; }
    const Levels& LastLevels() const { return levels_; }
    int PeakResets() const { return peakResets_; }
    bool Attached() const { return attached_; }
    HWND Fader(std::size_t channel) const { return faders_[channel]; }
    HWND Readout(std::size_t channel) const { return readouts_[channel]; }
    HWND MuteButton(std::size_t channel) const { return mutes_[channel]; }
    HWND LinkButton(std::size_t pair) const { return links_[pair]; }
    HWND InputMeter(std::size_t index) const { return inputMeters_[index]; }
    HWND OutputMeter(std::size_t index) const { return outputMeters_[index]; }

protected:
    std::optional<INT_PTR> OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void CreateControls();
    void OnFader(HWND fader);
    void OnMute(std::size_t channel);
    void OnLink(std::size_t pair);
    void SetGain(std::size_t channel, int step);
    void NotifyGains();
    void Paint();

    PanelDialog* owner_;
    MeterMemory& memory_;
    PanelConfigRecord config_;
    Levels levels_{};
    DeviceLink* link_ = nullptr;
    int peakResets_ = 0;
    bool attached_ = false;
    HFONT systemFont_ = nullptr;
    HBRUSH brush_ = nullptr;
    std::array<HWND, kStripCount> faders_{};
    std::array<HWND, kStripCount> readouts_{};
    std::array<HWND, kStripCount> mutes_{};
    std::array<HWND, kLinkCount> links_{};
    std::array<HWND, kInputMeterCount> inputMeters_{};
    std::array<HWND, kOutputMeterCount> outputMeters_{};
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
