/*
 * Folders that staging moves between the package and the volume, or clears
 * from the volume, worked through open descriptors from top to bottom: no
 * name below a folder that was opened is looked up by path again, and no
 * link is followed. szDir arguments name the folders in the log only.
 */
#ifndef UPDATER_TREE_H
#define UPDATER_TREE_H

/* The most entries of one tree that its copy or its emptying names in the
 * log, one line each; the rest are counted in one line that names the
 * tree, so that whoever fills a tree cannot fill the log. */
#define UPDT_TREE_NAMED_MAX 16

#ifdef __cplusplus
extern "C" {
#endif

/* Moves szName out of the folder open at fdFrom to szToName in the folder
 * open at fdTo, where the rename cannot (another file system). A file goes
 * as UPDTMoveFileAt moves it. A folder is copied whole, by root, into a new
 * folder ".<szToName>.tmp" of its own (used only when its descriptor shows
 * the empty folder just made): every file made with O_EXCL, written,
 * flushed and read back against its source, links made as links, FIFOs and
 * device nodes made as such, the names of a file with hard links in the tree
 * made as links to one copy, and every entry given what a rename keeps
 * as UPDTMoveFileAt gives it (a link, FIFO or device node without extended
 * attributes, a FIFO's or node's group bits narrowed where its source has an
 * access ACL; a folder's once its entries are written), never an ACL
 * inherited from szToDir, every folder flushed;
 * then renamed to szToName, never over anything that stands
 * there (errno EEXIST), and the target folder flushed. Only then does the
 * source leave its name (renamed aside in its folder, then emptied through
 * its descriptor of root's and the tree owner's entries, as a rename leaves
 * nothing; a third user's entry is stepped over and stays there with the
 * folders above it, each named in the log). 0, or -1 with the source where
 * it was; a copy that fails names the entry and the folders above it, up to
 * UPDT_TREE_NAMED_MAX. */
int UPDTTreeMoveAcross(int fdFrom, const char *szFromDir, const char *szName, int fdTo,
                       const char *szToDir, const char *szToName);

/* Clears the folder szName from the folder open at fdDir: the copy's own
 * temporary, which a cut copy leaves and no boot step installs (a staged
 * name is never cleared so: what stands there is set aside whole, never
 * emptied). Where nobody but root can have put it at the name (a folder
 * only root may write, or a root-owned folder with the sticky bit that
 * holds root's own folder there), it is emptied through its descriptor of
 * root's and its owner's entries and removed; what a third user put in it
 * stays, and goes aside with the folders leading to it. Anything else at
 * the name is moved aside whole to "<szName>.untrusted.<random>", never
 * walked. 0 or -1, logged. */
int UPDTTreeClear(int fdDir, const char *szDir, const char *szName);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_TREE_H */
