// The Plug and Play manager's device tree: finding nodes and reading them under the
// tree lock, and the public queries of the tree (pnp_manager.h).
#include <algorithm>
#include <cctype>

#include "platform/nt/pnp_manager_internal.h"

namespace kalix::nt::pnp {

namespace {

// Guards the device tree. The search and collect helpers below take no lock, so their callers hold
// this mutex through TreeLock() around any walk, as the queries in this file do.
std::mutex g_treeLock;

// Depth-first search, parent before children, returning the first match. A null pdo never matches,
// so nodes without a device object are never returned.
DeviceNode* FindIn(DeviceNode* node, PDEVICE_OBJECT pdo) {
    if (node->pdo == pdo && pdo != nullptr) {
        return node;
    }
    for (auto& child : node->children) {
        if (DeviceNode* found = FindIn(child.get(), pdo)) {
            return found;
        }
    }
    return nullptr;
}

// Appends in pre-order each node that has a device object and is Started. Nodes in other states
// are left out, but their children are still visited, so a started child under a stopped parent is
// collected.
void CollectFrom(DeviceNode* node, std::vector<DeviceNode*>& nodes) {
    if (node->pdo != nullptr && node->state == KxPnpDeviceState::Started) {
        nodes.push_back(node);
    }
    for (auto& child : node->children) {
        CollectFrom(child.get(), nodes);
    }
}

} // namespace

std::mutex& TreeLock() {
    return g_treeLock;
}

// Returns nullptr when no manager is running; callers in this file hold the tree lock around it.
DeviceNode* FindNode(PDEVICE_OBJECT pdo) {
    Manager* manager = Current();
    return manager == nullptr ? nullptr : FindIn(&manager->root, pdo);
}

void CollectStarted(std::vector<DeviceNode*>& nodes) {
    if (Manager* manager = Current()) {
        CollectFrom(&manager->root, nodes);
    }
}

// Takes the tree lock itself, so it must not be called with that lock already held: std::mutex is
// not recursive.
void SetState(DeviceNode* node, KxPnpDeviceState state) {
    std::lock_guard<std::mutex> lock(g_treeLock);
    node->state = state;
}

// Compares case-insensitively, byte by byte, so "ROOT\X\0000" matches "root\x\0000". The size
// check comes first, so std::equal never reads past instancePath.
DeviceNode* FindByPath(DeviceNode* node, const std::string& path) {
    if (node->pdo != nullptr && node->instancePath.size() == path.size() &&
        std::equal(path.begin(), path.end(), node->instancePath.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
        return node;
    }
    for (auto& child : node->children) {
        if (DeviceNode* found = FindByPath(child.get(), path)) {
            return found;
        }
    }
    return nullptr;
}

// Post-order, so each child's subtree comes before its node: a chain root→A→B yields B, A, root.
// Removed nodes are skipped, but their children are still visited.
void CollectSubtreeLeavesFirst(DeviceNode* node, std::vector<DeviceNode*>& nodes) {
    for (auto& child : node->children) {
        CollectSubtreeLeavesFirst(child.get(), nodes);
    }
    if (node->state != KxPnpDeviceState::Removed) {
        nodes.push_back(node);
    }
}

} // namespace kalix::nt::pnp

using namespace kalix::nt::pnp;

// ---- Queries ----

const char* KxPnpDeviceStateName(KxPnpDeviceState state) {
    // Returns "?" only for a value outside the listed enumerators.
    switch (state) {
    case KxPnpDeviceState::NoDriver:
        return "no driver";
    case KxPnpDeviceState::Started:
        return "started";
    case KxPnpDeviceState::StopPending:
        return "stop pending";
    case KxPnpDeviceState::Stopped:
        return "stopped";
    case KxPnpDeviceState::StartFailed:
        return "start failed";
    case KxPnpDeviceState::Removed:
        return "removed";
    }
    return "?";
}

// Copies the node under the tree lock, so the snapshot is consistent while the worker changes the
// tree. Returns false for a null pdo, an unknown pdo or a null info. childPdos is cleared first,
// so a reused info keeps no children from an earlier call.
bool KxPnpQueryDevice(PDEVICE_OBJECT pdo, KxPnpDeviceInfo* info) {
    std::lock_guard<std::mutex> lock(TreeLock());
    DeviceNode* node = pdo == nullptr ? nullptr : FindNode(pdo);
    if (node == nullptr || info == nullptr) {
        return false;
    }
    info->pdo = node->pdo;
    info->parentPdo = node->parent->pdo;
    info->deviceId = node->deviceId;
    info->instanceId = node->instanceId;
    info->instancePath = node->instancePath;
    info->hardwareIds = node->hardwareIds;
    info->compatibleIds = node->compatibleIds;
    info->service = node->service;
    info->driverKey = node->driverKey;
    info->state = node->state;
    info->capabilities = node->capabilities;
    info->childPdos.clear();
    for (auto& child : node->children) {
        info->childPdos.push_back(child->pdo);
    }
    return true;
}

// Case-insensitive search from the root; nullptr when no manager runs or no node has that path.
PDEVICE_OBJECT KxPnpFindDevice(const std::string& instancePath) {
    std::lock_guard<std::mutex> lock(TreeLock());
    Manager* manager = Current();
    DeviceNode* node = manager == nullptr ? nullptr : FindByPath(&manager->root, instancePath);
    return node == nullptr ? nullptr : node->pdo;
}

// Only the root's direct children, in their stored order; empty when the manager is not running.
std::vector<PDEVICE_OBJECT> KxPnpRootDevices() {
    std::lock_guard<std::mutex> lock(TreeLock());
    std::vector<PDEVICE_OBJECT> pdos;
    if (Manager* manager = Current()) {
        for (auto& child : manager->root.children) {
            pdos.push_back(child->pdo);
        }
    }
    return pdos;
}
