// A started kernel (virtual clock) with a registry store, the Plug and Play manager,
// the toy modules in the catalogue and their driver database entries. Teardown stops
// the manager and must find no device, handle or pool block left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/registry/registry_store.h"
#include "tests/unit/nt_pnp/toy_drivers.h"

namespace kalix::nt::pnp_test {

class PnpTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs in the toy bus with these children (all present) and returns its PDO.
    PDEVICE_OBJECT PlugBus(const std::vector<ToyChildIds>& children);
    KxPnpDeviceInfo Info(PDEVICE_OBJECT pdo);
    // The PDO of a child of `bus` by instance id.
    PDEVICE_OBJECT Child(PDEVICE_OBJECT bus, const std::string& instanceId);

    std::string folder_;
    std::unique_ptr<kalix::registry::Store> store_;
};

// Two function children: "1" matched by hardware id, "2" by compatible id only.
std::vector<ToyChildIds> TwoChildren();

} // namespace kalix::nt::pnp_test
