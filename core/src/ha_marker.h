// Markers in "/tmp" that keep a probe's answer (HA, dual head). Internal to
// the core library.
#pragma once

// Whether path is root's own regular file. Anyone may put a file or a link
// in "/tmp": only a marker that root made counts.
bool HAMarkerPresent(const char *path);

// Makes the marker afresh as root's own file, moving aside what stood there;
// false when that failed (the answer is then only not kept).
bool HAMarkerMake(const char *path);
