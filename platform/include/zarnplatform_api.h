/* Export marker of the platform stand-ins: only what carries it is visible. */
#ifndef ZARNPLATFORM_API_H
#define ZARNPLATFORM_API_H

#if defined(ZARNPLATFORM_BUILD)
#define ZARNPLATFORM_API __attribute__((visibility("default")))
#else
#define ZARNPLATFORM_API
#endif

#endif /* ZARNPLATFORM_API_H */
