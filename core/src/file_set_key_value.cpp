// Replacing or adding one key line of a key="value" file.
//
// The file is rewritten as a whole through a synced temporary file beside it
// and renamed into place, with the old owner and mode. Only a path that does
// not exist at all is created, and it is created the same way, so a link,
// FIFO or device node planted at the path is never written through.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "file_replace.h"
#include "key_value_line.h"
#include "line_reader.h"
#include "no_throw.h"
#include "ylibc_error.h"
#include "ylibc_file.h"

namespace {

bool HasLineBreak(const char *text) { return strpbrk(text, "\r\n") != nullptr; }

// A key that the reader would never find again in the line written for it
// (empty, holding '=', a comment, blanks or quotes that trimming removes)
// would be appended anew at every call; a line break in key or value would
// add lines of its own. Both are refused.
bool IsWritable(const char *key, const char *value) {
  if (*key == '\0' || strchr(key, '=') != nullptr || HasLineBreak(key) || HasLineBreak(value)) {
    return false;
  }
  if (key[0] == '#' || key[0] == ';') return false;
  std::string trimmed = key;
  return YLIBCStrTrimSpace(trimmed.data(), nullptr) == static_cast<int>(trimmed.size());
}

// The key text exactly as the line stores it: up to the '=' that ends the
// key (leading '=' bytes and blanks included), or the whole line without its
// line end when it has no '='.
std::string StoredKey(std::string_view line, const zarncore::KeyValueLine &kv) {
  if (kv.keyEnd != std::string_view::npos) return std::string(line.substr(0, kv.keyEnd));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

bool Put(FILE *out, const char *format, const char *key, const char *value) {
  return fprintf(out, format, key, value) >= 0;
}

// Copies the old lines, replacing the first line of key and leaving out the
// later ones; appends the key when no line held it.
bool CopyWithKey(zarncore::LineReader &in, FILE *out, const char *key, const char *value,
                 const char *format) {
  bool replaced = false;
  bool endsInNewline = true;
  std::string_view line;
  while (in.Next(&line)) {
    endsInNewline = line.back() == '\n';
    zarncore::KeyValueLine kv = zarncore::ParseKeyValueLine(line);
    if (!zarncore::MatchesKey(kv, key)) {
      if (fwrite(line.data(), 1, line.size(), out) != line.size()) break;
      continue;
    }
    if (!replaced && !Put(out, format, StoredKey(line, kv).c_str(), value)) break;
    replaced = true;
  }
  if (ferror(out) || in.Failed()) return false;
  if (replaced) return true;
  if (!endsInNewline && fputc('\n', out) == EOF) return false;
  return Put(out, format, key, value);
}

int Create(const char *file, const char *key, const char *value, const char *format) {
  zarncore::ReplacementFile out;
  if (!out.Create(file)) return -1;
  if (!Put(out.Stream(), format, key, value)) {
    YLIBC_ERR_SET(YLIBC_ERR_WRITE);
    return -1;
  }
  return out.Commit(nullptr, zarncore::DefaultFileMode()) ? 1 : -1;
}

// Opens an existing path for reading: only a regular file, reached directly
// or through a link, and without blocking on a FIFO or device on the way.
FILE *OpenExisting(const char *file, const struct stat &link, struct stat *st) {
  if (!S_ISREG(link.st_mode) && !S_ISLNK(link.st_mode)) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return nullptr;
  }
  int fd = open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    return nullptr;
  }
  int code = fstat(fd, st) != 0 ? YLIBC_ERR_STAT : !S_ISREG(st->st_mode) ? YLIBC_ERR_OPEN : 0;
  if (code != 0) {
    YLIBC_ERR_SET(code);
    close(fd);
    return nullptr;
  }
  FILE *fp = fdopen(fd, "r");
  if (fp == nullptr) {
    YLIBC_ERR_SET(YLIBC_ERR_OPEN);
    close(fd);
  }
  return fp;
}

int Rewrite(const char *file, const struct stat &link, const char *key, const char *value,
            const char *format) {
  struct stat st;
  zarncore::LineReader in(OpenExisting(file, link, &st));
  if (!in.IsOpen()) return -1;
  zarncore::ReplacementFile out;
  if (!out.Create(file)) return -1;
  if (!CopyWithKey(in, out.Stream(), key, value, format)) {
    YLIBC_ERR_SET(YLIBC_ERR_WRITE);
    return -1;
  }
  return out.Commit(&st, st.st_mode) ? 1 : -1;
}

}  // namespace

extern "C" ZARNCORE_API int YLIBCFileSetKeyValue(const char *file, const char *key,
                                                 const char *value, const char *format) {
  if (format == nullptr) format = "%s=%s\n";
  return zarncore::NoThrow(-1, [&] {
    if (file == nullptr || key == nullptr || value == nullptr || !IsWritable(key, value)) {
      YLIBC_ERR_SET(YLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    struct stat link;
    if (lstat(file, &link) != 0) {
      if (errno == ENOENT) return Create(file, key, value, format);
      YLIBC_ERR_SET(YLIBC_ERR_STAT);
      return -1;
    }
    return Rewrite(file, link, key, value, format);
  });
}
