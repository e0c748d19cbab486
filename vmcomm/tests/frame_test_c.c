/* The public header must compile as C, layout checks included. */
#include "vmcomm.h"

int vmcomm_frame_size_from_c(void) { return (int)sizeof(VMCommMessage); }
