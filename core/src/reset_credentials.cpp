// Taking on a user's identity by record, by name or by a program file's owner.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "credentials_log.h"
#include "ylibc_cred.h"

namespace {

// A record with more groups or a longer home than the reported maximum makes
// the lookup fail with ERANGE; the buffer then doubles up to this size.
constexpr long kLookupSizeCap = 1L << 20;

long LookupSizeStart() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  return size == -1 ? 16384 : size;
}

// One password-database record and the buffer that holds its strings.
class PasswdLookup {
 public:
  PasswdLookup() = default;
  PasswdLookup(const PasswdLookup &) = delete;
  PasswdLookup &operator=(const PasswdLookup &) = delete;
  ~PasswdLookup() { free(buf_); }

  // Runs lookup(record, buffer, size, &result) until it finds the record or
  // fails for another reason than a short buffer. False with *pErr the
  // lookup's error number (0: no such record), or -1 when the buffer could
  // not be had (logged here).
  template <typename Lookup>
  bool Run(Lookup lookup, int *pErr) {
    for (long size = LookupSizeStart();; size *= 2) {
      char *grown = static_cast<char *>(realloc(buf_, static_cast<size_t>(size)));
      if (grown == nullptr) {
        CredErrorText text;
        CRED_LOG("ERROR: malloc(%ld) [%s]", size, text.Of(errno));
        *pErr = -1;
        return false;
      }
      buf_ = grown;
      struct passwd *result = nullptr;
      int rc = lookup(&pw_, buf_, static_cast<size_t>(size), &result);
      if (result != nullptr) return true;
      if (rc != ERANGE || size >= kLookupSizeCap) {
        *pErr = rc;
        return false;
      }
    }
  }

  const struct passwd &Record() const { return pw_; }

 private:
  struct passwd pw_ = {};
  char *buf_ = nullptr;
};

// The reason of a failed lookup for the log: its error, or notFound.
const char *LookupFailure(int err, const char *notFound, CredErrorText &text) {
  return err == 0 ? notFound : text.Of(err);
}

bool RegainRoot(const char *form) {
  if (CredentialsSetEffective(0, 0)) return true;
  CRED_LOG("ERROR: You shall not pass by %s!", form);
  return false;
}

}  // namespace

extern "C" {

ZARNCORE_API bool ResetCredentialsByNameInternal(const char *szUserName, bool bEffectiveOnly) {
  if (szUserName == nullptr) {
    CRED_LOG("ERROR: name shall NOT be NULL");
    return false;
  }
  PasswdLookup user;
  int err = 0;
  auto byName = [szUserName](struct passwd *pw, char *buf, size_t size, struct passwd **res) {
    return getpwnam_r(szUserName, pw, buf, size, res);
  };
  if (!user.Run(byName, &err)) {
    CredErrorText text;
    if (err >= 0) {
      CRED_LOG("ERROR: getpwnam(%s) [%s]", szUserName, LookupFailure(err, "Name not found", text));
    }
    return false;
  }
  return CredentialsApply(bEffectiveOnly, user.Record());
}

ZARNCORE_API bool ResetCredentialsByExecutableInternal(const char *szPath, bool bFollowLink) {
  if (szPath == nullptr) {
    CRED_LOG("ERROR: path shall NOT be NULL");
    return false;
  }
  struct stat st;
  if ((bFollowLink ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
    CredErrorText text;
    CRED_LOG("ERROR: stat(%s) [%s]", szPath, text.Of(errno));
    return false;
  }
  PasswdLookup owner;
  int err = 0;
  auto byUid = [&st](struct passwd *pw, char *buf, size_t size, struct passwd **res) {
    return getpwuid_r(st.st_uid, pw, buf, size, res);
  };
  if (!owner.Run(byUid, &err)) {
    CredErrorText text;
    if (err >= 0) {
      CRED_LOG("ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               LookupFailure(err, "UID not found", text));
    }
    return false;
  }
  // The owner's record gives the ids; the file's group only picks the kind of switch.
  bool effectiveOnly = CredentialsIsEffectiveOnlyGroup(st.st_uid, st.st_gid);
  return CredentialsApply(effectiveOnly, owner.Record());
}

ZARNCORE_API bool ResetCredentials(bool bEffectiveOnly, struct passwd pw) {
  return RegainRoot("ResetCredentials") && CredentialsApply(bEffectiveOnly, pw);
}

ZARNCORE_API bool ResetCredentialsByName(const char *szUserName, bool bEffectiveOnly) {
  return RegainRoot("ResetCredentialsByName") &&
         ResetCredentialsByNameInternal(szUserName, bEffectiveOnly);
}

ZARNCORE_API bool ResetCredentialsByExecutable(const char *szPath, bool bFollowLink) {
  return RegainRoot("ResetCredentialsByExecutable") &&
         ResetCredentialsByExecutableInternal(szPath, bFollowLink);
}

}  // extern "C"
