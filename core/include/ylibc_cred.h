/*
 * Switching the calling process to the identity of a user: supplementary
 * groups, group id and user id, either for good (real, effective and saved
 * ids) or for the effective ids only, so that root can be regained later.
 * The public forms first regain root and refuse when they cannot; the
 * Internal forms skip that step. Failures are logged at LOG_AUTH|LOG_ERR and
 * return false; nothing that was already changed is undone.
 */
#ifndef YLIBC_CRED_H
#define YLIBC_CRED_H

#include <pwd.h>
#include <stdbool.h>
#include <sys/types.h>

#include "zarncore_api.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

ZARNCORE_API bool ResetCredentials(bool bEffectiveOnly, struct passwd pw);
ZARNCORE_API bool ResetCredentialsByName(const char *szUserName, bool bEffectiveOnly);
/* The file owner's identity; effective ids only when the file's group is 1. */
ZARNCORE_API bool ResetCredentialsByExecutable(const char *szPath, bool bFollowLink);
ZARNCORE_API bool ResetCredentialsByNameInternal(const char *szUserName, bool bEffectiveOnly);
ZARNCORE_API bool ResetCredentialsByExecutableInternal(const char *szPath, bool bFollowLink);

ZARNCORE_API bool CredentialsApply(bool bEffectiveOnly, struct passwd pw);
ZARNCORE_API bool CredentialsSetEffective(uid_t uid, gid_t gid);
ZARNCORE_API bool CredentialsInitGroups(const char *szUserName, gid_t gid);
ZARNCORE_API bool CredentialsIsEffectiveOnlyGroup(uid_t uid, gid_t gid);

#ifdef __cplusplus
}

inline bool ResetCredentialsByName(const std::string &userName, bool bEffectiveOnly) {
  return ResetCredentialsByName(userName.c_str(), bEffectiveOnly);
}
inline bool ResetCredentialsByExecutable(const std::string &path, bool bFollowLink) {
  return ResetCredentialsByExecutable(path.c_str(), bFollowLink);
}
inline bool ResetCredentialsByNameInternal(const std::string &userName, bool bEffectiveOnly) {
  return ResetCredentialsByNameInternal(userName.c_str(), bEffectiveOnly);
}
inline bool ResetCredentialsByExecutableInternal(const std::string &path, bool bFollowLink) {
  return ResetCredentialsByExecutableInternal(path.c_str(), bFollowLink);
}
#endif

#endif /* YLIBC_CRED_H */
