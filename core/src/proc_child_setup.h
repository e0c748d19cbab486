// Preparing a freshly forked child before it goes on or execs.
#pragma once

#include <cstdarg>

// Opens "/dev/null" read-write and duplicates it onto each of descriptors 0,
// 1 and 2 that is asked for, closing it afterwards when it is above 2.
// Nothing happens when "/dev/null" cannot be opened.
void ProcNullOnto(bool bStdin, bool bStdout, bool bStderr);

// Closes every descriptor from first up to one below the open-files limit.
void ProcCloseDescriptorsFrom(int first);

// The argument vector of a program: szPath as argument 0, the strings of
// args up to the first NULL, a NULL end. NULL with the record set when it
// cannot be allocated;
// the caller frees the vector (not the strings) with free().
char **ProcArgvBuild(const char *szPath, va_list args);
