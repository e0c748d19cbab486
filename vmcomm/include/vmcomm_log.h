/* The channel's modules log like every other module of ours (zem_log.h). */
#ifndef VMCOMM_LOG_H
#define VMCOMM_LOG_H

#include "zem_log.h"

#define VMCOMM_LOG ZEM_LOG

#endif /* VMCOMM_LOG_H */
