// What the Kalix16Wdm streaming tests share: wave formats, pins opened on a wave filter,
// stepping the simulated device, and its outputs and inputs.
#pragma once

#include <functional>
#include <vector>

#include "tests/machine/wdm/wdm_fixture.h"

namespace kalix::wdm_test {

// A 104-byte format: PCM (tag 1, with the extensible tail zero) or extensible.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE WaveFormat(USHORT tag, ULONG channels, ULONG bits, ULONG rate);

class WdmStreamTest : public WdmTest {
protected:
    // Opens pin 0 (render) or 2 (capture) of QEL_Wave<n> with `format`.
    NTSTATUS OpenPin(int wave, ULONG pinId, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format,
                     ks_client::KsFile& pin);
    // Steps the device's OUT and IN transfers, one of each at a time, until `done` or
    // `limit` steps; true when done.
    bool StepUntil(const std::function<bool()>& done, int limit = 400);
    void Step(int count);
    // Output port `port` captured to memory from now on, and what it captured.
    void CaptureOutput(unsigned port);
    std::vector<int32_t> Captured(unsigned port);
    // Input port `port` plays `samples` (24-bit values), once.
    void FeedInput(unsigned port, const std::vector<int32_t>& samples);
};

// The index of the first occurrence of `pattern` in `samples`, or -1.
long FindRun(const std::vector<int32_t>& samples, const std::vector<int32_t>& pattern);

} // namespace kalix::wdm_test
