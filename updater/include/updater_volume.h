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

/* Checks every folder from "/" down to the run's volume, as the kernel
 * resolves its name (links read and their targets walked, a relative name
 * from the current folder), through descriptors: 0 when in each of them
 * only root may rename or remove entries, because it is root's and nobody
 * else may write it (its access list included), or because it carries the
 * sticky bit (as "/tmp": then the next name on the way must already be
 * root's, folder or link). Nobody but root can then change where the
 * volume's name leads, so the later steps, which take the volume by that
 * name, reach the folder checked; a relative name is replaced in the run
 * settings by the name from "/" it was checked under (refused, with its
 * own line, when that does not fit them). Otherwise one log line names the folder
 * that fails (the volume by its given name), its owner and mode and who
 * may rename or remove root's entries there, and the result is -1. A name
 * that is missing where only root could make it, or that is no folder, is
 * left to the steps that write on the volume. */
int UPDTVolumeCheck(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_VOLUME_H */
