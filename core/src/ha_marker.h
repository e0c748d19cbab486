// The HA probes' markers in "/tmp". Internal to the core library.
#pragma once

// Whether path is a regular file itself. Anyone may put a link in "/tmp":
// one pointing at any regular file would otherwise make a marker appear.
bool HAMarkerPresent(const char *path);
