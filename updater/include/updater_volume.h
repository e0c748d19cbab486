/*
 * Whether the volume may hold what an update leaves there: the backup and
 * its state, the record of the moves, the staged payloads and the lost
 * files. They must lie where nobody but root can rename or remove root's
 * entries, for what lies at the staged names is what the next boot
 * installs, as root, and nothing a run does can keep them safe until then.
 * The volume's name from "/", which the later steps take, and its folder
 * where the backup finds it missing, are made here too.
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
 * name, reach the folder checked. Otherwise one log line names the folder
 * that fails (the volume by its given name), its owner and mode and who
 * may rename or remove root's entries there, and the result is -1. A
 * relative name whose current folder has no name from "/" (getcwd fails)
 * cannot be checked: refused, with its own line, -1. A name that is
 * missing where only root could make it, or that is no folder, is left to
 * the steps that write on the volume. Changes nothing. */
int UPDTVolumeCheck(void);

/* Replaces a relative volume in the run settings by its name from "/", the
 * name UPDTVolumeCheck checked, which the later steps reach from inside the
 * package folder too: 0, or -1 (logged, the settings unchanged) when that
 * name does not fit them or the current folder has no name from "/". A
 * volume named from "/" is left as it is. */
int UPDTVolumeNameFromRoot(void);

/* Makes the run's volume folder where it is missing, as the backup needs
 * it: only where the nearest folder on its way that exists lies on another
 * file system than "/" and only root may make names in it (root's, nobody
 * else may write it, not sticky); each missing folder is made root's, at
 * most 0755, through descriptors (mkdirat, then opened without following a
 * link, an existing one taken only when root's own) and flushed into its
 * parent. 0 when the volume's folder stands; -1 when it is missing on the
 * system disk's file system (a volume not mounted: what is made at its
 * path would fill that disk), or cannot be made. Logs only a failed flush. */
int UPDTVolumeMake(void);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_VOLUME_H */
