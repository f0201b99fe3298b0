// "kalix16 asio roundtrip": the simulated device's input loops back an output, a known
// signal goes out through the driver and the frames until it comes back are counted on
// the stream's own sample clock (the buffer halves' positions), not on the wall clock.
//
// The least round trip the engine allows, in frames (L = latency, the ASIO half and the
// input period; N = irpBuffers; an OUT transfer carries N x 20 frames, an IN transfer
// N x 16; P = the engine's ASIO pre-roll limit, 1 up to 48 kHz and 2 above):
//   L               the input period: the host gets a sample only with its whole half
//   + (P + 1) x L   the output pre-roll: the engine plays silence until the host has
//                   handed over P + 1 halves, which then wait in the ASIO ring
//   + (N - 1) x N x 20   the OUT transfers queued ahead of the one a half is packed into
//   + (N x 16 - L mod N x 16) mod N x 16   the IN side: a sample waits for the end of
//                   its IN transfer, beyond its half when L is not a multiple of N x 16
// What the measurement adds beyond it: the output period's 80-frame steps against the
// half (the ring is read only in whole output periods) and halves the host missed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalix::tool {

int64_t MinimumRoundTripFrames(int64_t latency, int64_t irpBuffers, double rate);

// The words after "roundtrip"; the exit status.
int RunAsioRoundtrip(const std::vector<std::string>& args);

} // namespace kalix::tool
