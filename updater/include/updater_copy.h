/*
 * Writing an image into an existing target (a file or a flash partition) and
 * reading it back, block by block, with one progress figure for the whole
 * job in stage P.
 */
#ifndef UPDATER_COPY_H
#define UPDATER_COPY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UPDT_COPY_JOB {
  uint64_t bytesDone;
  uint64_t bytesTotal; /* 0: no progress record is written */
  int lastProgress;    /* the figure last written; 0 before the first */
} UPDT_COPY_JOB;

extern UPDT_COPY_JOB gUpdtCopyJob;

/* Copies source over the start of target, which must exist, and flushes the
 * target to its device: 0, or -1 when anything failed or the source did not
 * hold exactly expectedSize bytes. */
int UPDTCopyFile(const char *source, const char *target, int64_t expectedSize, size_t blockSize);
/* 0 when second, as read back from its device, holds what first holds
 * (second may be longer) and first holds exactly expectedSize bytes, else -1. */
int UPDTVerifyFile(const char *first, const char *second, int64_t expectedSize, size_t blockSize);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_COPY_H */
