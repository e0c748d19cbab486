// The channel's run-time files and queues, as the daemons leave them at start.
#pragma once

namespace testbed {

// Makes /tmp/zarnvmcomm/ with the queue key file and an empty registry.
void PrepareChannelFiles();

// Frames waiting in the queue of a key (through the key file), or -1.
long QueueDepth(int key);

}  // namespace testbed
