/* Compiles every shared header of the updater as C. */
#include "updater.h"
#include "updater_boot_backup.h"
#include "updater_cmdline.h"
#include "updater_durable.h"
#include "updater_flow.h"
#include "updater_hook.h"
#include "updater_modes.h"
#include "updater_reboot.h"
#include "updater_records.h"
#include "updater_reset_reason.h"
#include "updater_settings.h"
#include "updater_state.h"
#include "updater_status.h"
#include "updater_util.h"
#include "updater_version.h"

/* Taking sizeof UPDT_SETTINGS needs the struct's full definition, and adding HOOK_TYPE_HARD needs
   that name declared in C, so a C++-only construct in either header fails this file's build. */
int UpdaterHeadersCompileAsC(void) { return (int)sizeof(UPDT_SETTINGS) + HOOK_TYPE_HARD; }
