#include "app/log/log_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace r9 {
namespace {

namespace fs = std::filesystem;

class StdioSink : public LogSink {
 public:
  explicit StdioSink(FILE* file) : file_(file) {}
  ~StdioSink() override { std::fclose(file_); }
  bool Write(const char* data, size_t size) override {
    // Flushed at once: a trace must hold what happened before a crash or a kill.
    return std::fwrite(data, 1, size, file_) == size && std::fflush(file_) == 0;
  }

 private:
  FILE* file_;
};

#ifdef _WIN32

class HandleSink : public LogSink {
 public:
  explicit HandleSink(HANDLE handle) : handle_(handle) {}
  ~HandleSink() override { CloseHandle(handle_); }
  bool Write(const char* data, size_t size) override {
    while (size > 0) {
      DWORD wrote = 0;
      const DWORD chunk = size > 0x10000000 ? 0x10000000 : DWORD(size);
      if (!WriteFile(handle_, data, chunk, &wrote, nullptr) || wrote == 0) return false;
      data += wrote;
      size -= wrote;
    }
    return true;
  }

 private:
  HANDLE handle_;
};

std::string SystemMessage(DWORD code) {
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                 nullptr);
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

#else

class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { close(fd_); }  // also ends the lock
  bool Write(const char* data, size_t size) override {
    while (size > 0) {
      const ssize_t wrote = write(fd_, data, size);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      data += wrote;
      size -= size_t(wrote);
    }
    return true;
  }

 private:
  int fd_;
};

#endif

}  // namespace

bool PrepareRunLogFolder(const std::string& folder, bool tighten, std::string* error) {
#ifdef _WIN32
  (void)tighten;  // %LOCALAPPDATA% is the user's own already
  std::error_code code;
  fs::create_directories(fs::u8path(folder), code);
  if (code) *error = code.message();
  return !code;
#else
  // Made one level at a time, so that every folder this program makes is 0700, as the state
  // folder of a user should be.
  fs::path path;
  for (const fs::path& part : fs::path(folder)) {
    path /= part;
    // The root is there; not every system answers EEXIST for it (a page's file system says EINVAL).
    if (!path.has_relative_path()) continue;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      // A folder that is there already may answer otherwise (EACCES under a parent this user
      // cannot write, EROFS on a read-only mount): only a missing one is an error.
      const int cause = errno;
      struct stat there {};
      if (stat(path.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) continue;
      *error = std::strerror(cause);
      return false;
    }
  }
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = std::strerror(ENOTDIR);
    return false;
  }
  if (tighten) {
    // Earlier versions made r9-updater/ and r9-updater/logs/ 0755.
    const fs::path logs = fs::path(folder);
    for (const fs::path& own : {logs, logs.parent_path()}) {
      struct stat s {};
      if (stat(own.c_str(), &s) == 0 && S_ISDIR(s.st_mode) && s.st_uid == geteuid() && (s.st_mode & 07777) == 0755)
        chmod(own.c_str(), 0700);
    }
  }
  return true;
#endif
}

std::unique_ptr<LogSink> CreateRunLogFile(const std::string& path, std::string* error) {
#ifdef _WIN32
  // CREATE_NEW fails when the file exists. No delete sharing: no copy removes a log that is
  // being written; read sharing: the user can read it meanwhile.
  const HANDLE handle = CreateFileW(fs::u8path(path).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = SystemMessage(GetLastError());
    return nullptr;
  }
  return std::make_unique<HandleSink>(handle);
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  // Before the first byte: a log without the lock is a closed one (or, empty and the newest,
  // one whose writer has not taken the lock yet).
  flock(fd, LOCK_EX | LOCK_NB);
  return std::make_unique<FdSink>(fd);
#endif
}

std::unique_ptr<LogSink> OpenTraceFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return nullptr;
  return std::make_unique<StdioSink>(file);
}

bool RunLogBeingWritten(const std::string& path) {
#ifdef _WIN32
  // The writer's handle allows no other writer: an open that shares nothing fails.
  const HANDLE handle = CreateFileW(fs::u8path(path).wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(handle);
  return false;
#else
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0;
  close(fd);
  return locked;
#endif
}

}  // namespace r9
