// Applying a user's identity to the calling process.

#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include "credentials_log.h"
#include "ylibc_cred.h"

extern "C" {

// Group before user: once the effective user is no longer root, the group
// could not be changed any more.
ZARNCORE_API bool CredentialsSetEffective(uid_t uid, gid_t gid) {
  const uid_t keepUid = static_cast<uid_t>(-1);
  const gid_t keepGid = static_cast<gid_t>(-1);
  if (getegid() != gid && setresgid(keepGid, gid, keepGid) != 0) return false;
  if (geteuid() != uid && setresuid(keepUid, uid, keepUid) != 0) return false;
  return true;
}

ZARNCORE_API bool CredentialsInitGroups(const char *szUserName, gid_t gid) {
  if (initgroups(szUserName, gid) != 0) {
    CredErrorText text;
    CRED_LOG("ERROR: initgroups(%s, %d) [%s]", szUserName, static_cast<int>(gid),
             text.Of(errno));
    return false;
  }
  return true;
}

// Files of group 1 ask for a switch that root can undo later.
ZARNCORE_API bool CredentialsIsEffectiveOnlyGroup(uid_t, gid_t gid) { return gid == 1; }

ZARNCORE_API bool CredentialsApply(bool bEffectiveOnly, struct passwd pw) {
  if (!CredentialsInitGroups(pw.pw_name, pw.pw_gid)) return false;
  if (bEffectiveOnly) return CredentialsSetEffective(pw.pw_uid, pw.pw_gid);
  if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0) return false;
  return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0;
}

}  // extern "C"
