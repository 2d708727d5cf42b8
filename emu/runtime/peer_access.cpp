/*
 * Keeps one process-wide table of directed access bits, device to peer, behind a single mutex.
 * Enabling and disabling return whether the bit changed, and a device reaches itself without a
 * table entry.
 */
#include "peer_access.h"

#include <bitset>
#include <mutex>

#include "device_model.h"

namespace emu::rt {
namespace {

struct PeerTable {
  std::mutex mu;
  std::bitset<kMaxDevices> enabled[kMaxDevices];  // enabled[device][peer]
};

PeerTable& table() {
  static PeerTable t;
  return t;
}

}  // namespace

// Indices are not checked here; both must lie below kMaxDevices.
bool enable_peer_access(int device, int peer) {
  PeerTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.enabled[device][peer]) return false;
  t.enabled[device][peer] = true;
  return true;
}

bool disable_peer_access(int device, int peer) {
  PeerTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.enabled[device][peer]) return false;
  t.enabled[device][peer] = false;
  return true;
}

bool peer_access_enabled(int device, int peer) {
  if (device == peer) return true;
  PeerTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.enabled[device][peer];
}

// Clears only this device's row; access that peers hold to it stays.
void clear_peer_access(int device) {
  PeerTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.enabled[device].reset();
}

}  // namespace emu::rt
