// "kalix16 asio monitor": streams silence and reports how the driver's periods came:
// buffer switches, periods missed (the engine's periods, one per half of the sample
// clock, that never reached the host, or halves the driver's position skipped), and the
// interval between callbacks (median, 99th percentile, maximum) against the period.
// Its fault injection (--slow-callback MS, --skip-output-ready) makes the host misbehave
// as a faulty one would, with the effects counted.
#pragma once

#include <string>
#include <vector>

namespace kalix::tool {

int RunAsioMonitor(const std::vector<std::string>& args);

} // namespace kalix::tool
