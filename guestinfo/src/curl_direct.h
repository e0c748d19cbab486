// A fetch that never goes through a proxy, for services on the link-local
// address that only this machine's own network reaches.
#pragma once

// curlGetString without any proxy, whatever the environment names.
int CurlGetStringDirect(const char *url, char *out, int size);
