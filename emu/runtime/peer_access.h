// Which devices' memory kernels of a device may touch: their own, and that of peers enabled
// with cudaDeviceEnablePeerAccess (from the current device to the peer, as on a GPU).
#pragma once

namespace emu::rt {

// False if access from device to peer was already enabled.
bool enable_peer_access(int device, int peer);
// False if it was not enabled.
bool disable_peer_access(int device, int peer);
bool peer_access_enabled(int device, int peer);
// cudaDeviceReset of a device drops the mappings it made to its peers.
void clear_peer_access(int device);

}  // namespace emu::rt
