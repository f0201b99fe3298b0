// A started kernel for each test: a fresh state folder, the virtual clock, and a
// shutdown at the end that must find nothing left over.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/nt/ntbase.h"

namespace kalix::nt::test {

// A new empty folder under the test temp folder; removed by RemoveFolder.
std::string MakeTempFolder();
void RemoveFolder(const std::string& folder);
std::string ReadFile(const std::string& path);

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Tests adjust the configuration before the kernel starts.
    virtual void Configure(KxKernelConfig& config) { (void)config; }
    // Restarts the kernel with another configuration (the current one must be clean).
    void Restart(const KxKernelConfig& config);
    KxKernelConfig BaseConfig() const;

    std::string folder_;
    bool ownsFolder_ = true;
    bool expectCleanShutdown_ = true;
};

} // namespace kalix::nt::test
