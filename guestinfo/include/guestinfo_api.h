/* Export marker of the guest information libraries: only what carries it is visible. */
#ifndef GUESTINFO_API_H
#define GUESTINFO_API_H

#if defined(GUESTINFO_BUILD)
#define GUESTINFO_API __attribute__((visibility("default")))
#else
#define GUESTINFO_API
#endif

#endif /* GUESTINFO_API_H */
