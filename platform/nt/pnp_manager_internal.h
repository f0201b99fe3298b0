// Internal to the Plug and Play manager's own files (tree, enumeration, worker, public
// requests): the manager object and the steps they share. The power manager and
// device interfaces use pnp_internal.h instead.
#pragma once

#include <deque>

#include "platform/nt/pnp_internal.h"

namespace kalix::nt::pnp {

// A request waiting for the worker (RunOnWorker).
struct WorkItem {
    std::function<NTSTATUS()> work;
    NTSTATUS status = STATUS_PENDING;
    KEVENT done;
};

struct Manager {
    PDRIVER_OBJECT rootDriver = nullptr;
    DeviceNode root; // pdo == nullptr; its children are the root devices
    PETHREAD worker = nullptr;
    KEVENT wake;
    std::mutex queueLock;
    std::deque<WorkItem*> requests;
    std::vector<PDEVICE_OBJECT> invalidated; // referenced
    // Drivers the manager loaded itself; a driver someone else loaded is theirs to unload.
    std::vector<PDRIVER_OBJECT> loaded; // worker only
    bool stopping = false;
};

// ---- Worker (pnp_worker.cpp) ----

// The running manager, or nullptr.
Manager* Current();
// One "PnP: " line in the kernel log.
void Log(const std::string& line);

// ---- Tree (pnp_tree.cpp); under the tree lock ----

// The node whose instance path is `path` (case-insensitive) under `node`, or nullptr.
DeviceNode* FindByPath(DeviceNode* node, const std::string& path);
// The subtree's nodes not yet removed, children before their parent.
void CollectSubtreeLeavesFirst(DeviceNode* node, std::vector<DeviceNode*>& nodes);
// Sets a node's state (takes the tree lock).
void SetState(DeviceNode* node, KxPnpDeviceState state);

// ---- Enumeration, start and removal (pnp_enumeration.cpp); worker only ----

// A minor Plug and Play request with no parameters to the node's stack.
NTSTATUS SendMinor(DeviceNode* node, UCHAR minor);
// Queries the capabilities and starts the node; a start that fails removes it again.
void StartNode(DeviceNode* node);
// Surprise removal to every started device of the subtree, children first.
void SurpriseSubtree(DeviceNode* node);
// Removal of the subtree, children first; the children leave the tree, and so does the
// node when `leaving` (its caller drops it).
void RemoveSubtree(DeviceNode* node, bool leaving);
// A root device leaves: removal (after a surprise removal when `surprise`), its PDO
// deleted, the node dropped.
void UnplugRootDevice(DeviceNode* node, bool surprise);
// A new PDO reported by `parent` (its reference now owned by the tree): ids, driver,
// AddDevice and start.
void EnumerateNewDevice(DeviceNode* parent, PDEVICE_OBJECT pdo);
// Asks a started node for its bus relations and brings the tree in line with them.
void EnumerateChildren(DeviceNode* node);

} // namespace kalix::nt::pnp
