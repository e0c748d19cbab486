/* Export marker of the core system library: only what carries it is visible. */
#ifndef ZARNCORE_API_H
#define ZARNCORE_API_H

#if defined(ZARNCORE_BUILD)
#define ZARNCORE_API __attribute__((visibility("default")))
#else
#define ZARNCORE_API
#endif

#endif /* ZARNCORE_API_H */
