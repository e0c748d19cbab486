/* Whether a system-wide action (a shutdown, a restart) may go ahead now. */
#ifndef ZARNFEASIBILITYCHECK_H
#define ZARNFEASIBILITYCHECK_H

#include "zarnplatform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most texts one check reads after its three numbers. */
#define ZARN_FEASIBILITY_MAX_TEXTS 16
/* The most bytes of one text that a check looks at. */
#define ZARN_FEASIBILITY_MAX_TEXT_LEN 255

/* category, action and option name the action; then zero or more texts
 * (const char *) that qualify it, closed by NULL. 0: the action may go
 * ahead; any other value: it is refused. */
ZARNPLATFORM_API int ZARNFeasibilityCheck(int category, int action, int option, ...);

#ifdef __cplusplus
}
#endif

#endif /* ZARNFEASIBILITYCHECK_H */
