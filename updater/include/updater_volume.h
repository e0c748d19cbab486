/*
 * Whether the volume may hold what an update leaves there: the backup and
 * its state, the record of the moves, the staged payloads and the lost
 * files. They must lie where nobody but root can rename or remove root's
 * entries, for what lies at the staged names is what the next boot
 * installs, as root, and nothing a run does can keep them safe until then.
 */
#ifndef UPDATER_VOLUME_H
#define UPDATER_VOLUME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Checks the top folder of the run's volume through its descriptor: 0 when
 * it is root's and only root may write it, or it carries the sticky bit
 * (as "/tmp"); otherwise one log line names the volume, its owner and mode
 * and who may rename or remove root's entries there, and the result is -1.
 * A volume that cannot be opened is left to the steps that write on it. */
int UPDTVolumeCheck(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_VOLUME_H */
