// A USB tree in memory for the port-locking rules: hubs and drives added by port, each rule's
// snapshot a copy of the tree at that moment. Drive keys are the drives' node names.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ports/port_lock.h"
#include "tests/support/temp_dir.h"

namespace kestrum::testing {

// The mutex guards the live nodes and both counters. Rules never read the live tree: they query a
// View over an immutable copy, so one decision sees one state even if a test moves a drive
// meanwhile.
class FakeUsbTree {
 public:
  struct Node {
    std::string name, label, parent, instance;
    int port = 0;
    int portCount = 1;
    std::vector<std::string> children;
    bool hub = false;
  };
  using Nodes = std::map<std::string, Node>;

  // The two fixed levels above the root hub matter: IsRootHub wants a parent that is no hub and
  // has a parent itself.
  FakeUsbTree() {
    Put({"Computer", "com", "", "", 1, 1, {}});
    Put({"hc", "1e2d", "Computer", "", 1, 1, {}});
  }

  // The name is fixed and is the map key, so a tree holds one root hub.
  std::string RootHub(int ports) {
    return Put({"USB#ROOT_HUB#hc&0#{f18a0e88}", "roothub", "hc", "", 0, ports, {}, true});
  }
  // A hub on a port of its parent; its name carries instance as the hub's instance text.
  std::string Hub(const std::string& parent, int port, int ports, const std::string& instance) {
    // The instance is the only varying part of the name, so hubs of one tree need different
    // instances. The parent must already be in the tree, or PutLocked creates a blank node for it.
    return Put({"USB#VID_1A40&PID_0101#" + instance + "#{f18a0e88}", "port" + std::to_string(port), parent, "",
                port, ports, {}, true});
  }
  // A drive (its key is the returned name); instance: its serial "&" unit, for the auto-machine type.
  std::string Drive(const std::string& hub, int port, const std::string& instance = "") {
    // Held across the numbering and the insert; calling Put from here would lock the same mutex
    // twice.
    std::lock_guard lock(mu_);
    const std::string name = "drive" + std::to_string(++drives_);
    PutLocked({name, "port" + std::to_string(port), hub, instance, port, 1, {}});
    return name;
  }
  // An unknown name is ignored. Only this node goes: anything plugged below it stays in the map.
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(name);
    if (it == nodes_.end()) return;
    auto& siblings = nodes_[it->second.parent].children;
    std::erase(siblings, name);
    nodes_.erase(it);
  }
  // The same drive (key) on another port.
  void Move(const std::string& name, const std::string& hub, int port) {
    // Unlike Remove, this throws on an unknown name, through at(). The label is rebuilt with the
    // port because location paths are made of labels.
    std::lock_guard lock(mu_);
    Node n = nodes_.at(name);
    std::erase(nodes_[n.parent].children, name);
    nodes_.erase(name);
    n.parent = hub;
    n.port = port;
    n.label = "port" + std::to_string(port);
    PutLocked(n);
  }

  std::shared_ptr<const Nodes> Snapshot() const {
    std::lock_guard lock(mu_);
    ++snapshots_;
    return std::make_shared<const Nodes>(nodes_);
  }
  int Snapshots() const {
    std::lock_guard lock(mu_);
    return snapshots_;
  }

  // The returned function keeps a pointer to this tree, which must outlive it. Each call takes a
  // fresh snapshot and so raises Snapshots().
  LockTopologyFactory Factory() {
    return [this](bool) -> std::unique_ptr<LockTopology> { return std::make_unique<View>(Snapshot()); };
  }

 private:
  class View final : public LockTopology {
   public:
    explicit View(std::shared_ptr<const Nodes> nodes) : n_(std::move(nodes)) {}
    const Node* Get(const std::string& name) const {
      auto it = n_->find(name);
      return it == n_->end() ? nullptr : &it->second;
    }
    int GetPortNumber(const std::string& key) const override {
      const Node* d = Get(key);
      return d ? d->port : -1;
    }
    bool GetParentName(const std::string& key, std::string* name) const override {
      const Node* d = Get(key);
      if (!d || d->parent.empty()) return false;
      *name = d->parent;
      return true;
    }
    bool GetNodeName(const std::string& key, std::string* name) const override {
      if (!Get(key)) return false;
      *name = key;
      return true;
    }
    bool GetParentNameById(const std::string& id, std::string* name) const override {
      return GetParentName(id, name);
    }
    // The path runs from the node up to the computer: a drive on port 3 of a hub on root port 2
    // gives port3\port2\roothub\1e2d\com. An unknown id leaves *path untouched.
    bool GetLocationPath(const std::string& id, std::string* path) const override {
      const Node* n = Get(id);
      if (!n) return false;
      std::string p = n->label;
      for (const Node* a = Get(n->parent); a; a = Get(a->parent)) p += "\\" + a->label;
      *path = p;
      return true;
    }
    // Looks one level down and skips drives; 0 means a node without hubs, -1 an unknown one.
    int CountChildHubs(const std::string& id) const override {
      const Node* n = Get(id);
      if (!n) return -1;
      int hubs = 0;
      for (const std::string& child : n->children)
        if (const Node* c = Get(child); c && c->hub) ++hubs;
      return hubs;
    }
    int GetPortCount(const std::string& id) const override {
      const Node* n = Get(id);
      return n ? n->portCount : -1;
    }
    bool IsRootHub(const std::string& id) const override {
      const Node* n = Get(id);
      const Node* parent = n ? Get(n->parent) : nullptr;
      return n && n->hub && parent && !parent->hub && !parent->parent.empty();
    }
    // Ranks a hub among its sibling hubs by port, not by order of arrival. Drives do not count:
    // hubs on ports 3 and 5 rank 0 and 1 even with a drive on port 1.
    int HubRank(const std::string& id) const override {
      const Node* n = Get(id);
      const Node* parent = n ? Get(n->parent) : nullptr;
      if (!parent || !n->hub) return -1;
      int rank = 0;
      for (const std::string& sibling : parent->children)
        if (const Node* s = Get(sibling); s && s->hub && s->port < n->port) ++rank;
      return rank;
    }
    std::string InstanceText(const std::string& key) const override {
      const Node* d = Get(key);
      return d ? d->instance : "";
    }

   private:
    std::shared_ptr<const Nodes> n_;
  };

  std::string Put(Node n) {
    std::lock_guard lock(mu_);
    return PutLocked(std::move(n));
  }
  // The caller holds mu_. The name is copied first because n is moved into the map before the
  // return.
  std::string PutLocked(Node n) {
    const std::string name = n.name;
    if (!n.parent.empty()) nodes_[n.parent].children.push_back(name);
    nodes_[name] = std::move(n);
    return name;
  }

  mutable std::mutex mu_;
  Nodes nodes_;
  int drives_ = 0;
  // Mutable, as the lock is, so that the const Snapshot can count its calls.
  mutable int snapshots_ = 0;
};

}  // namespace kestrum::testing
