// The operating system's version text, as both daemons report it to the host.
#pragma once

#include <cstddef>

// Reads "/etc.defaults/VERSION" and formats "ZEM <major>.<minor>-<build>"
// (with " Update <n>" for a small-fix number other than empty or "0").
// A key the file lacks gives an empty field; a key that cannot be read
// (unreadable file, value too long for its field) fails with its name in
// *failedKey and the core library's error record set.
int ZemOsVersionText(char *text, size_t size, const char **failedKey);

// The file of the core library's last failure, "" before the first one, for
// log lines that carry the error record.
const char *ZemErrorFile();
