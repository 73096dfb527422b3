// Shared helpers of the test suite: temporary folders, scoped environment
// variables, free loopback ports, a fixed clock, and running the real
// program as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/clock.h"

namespace pagelark::testing {

// A fresh folder under the system's temporary folder, removed with its
// content at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) environment variables for one scope and
// restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values);
  ~ScopedEnv();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every environment variable the settings read, unset for one scope.
class CleanSettingsEnv : public ScopedEnv {
 public:
  CleanSettingsEnv();
};

class FixedClock : public Clock {
 public:
  explicit FixedClock(TimePoint now) : now_(now) {}
  TimePoint now() const override { return now_; }
  void set(TimePoint now) { now_ = now; }
  void advance(std::chrono::microseconds by) { now_ += by; }

 private:
  TimePoint now_;
};

// A local time as a TimePoint (interpreted in the process's time zone).
TimePoint local_time(int year, int month, int day, int hour, int minute, int second, int micros = 0);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Waits until something accepts connections on 127.0.0.1:`port` (the
// program prints its banner before it listens).
bool wait_for_listening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sends `request` as it is from a socket bound to `bind_ip` (127.0.0.2 looks
// like a LAN peer) to 127.0.0.1:`port`, and returns the whole answer. The
// request should ask for "Connection: close". With `half_close`, the
// sending side is shut after the request, so a server waiting for a
// promised body sees its end at once.
std::string raw_http(const std::string& bind_ip, int port, const std::string& request, bool half_close = false);

// The status code of a raw HTTP answer (0 when there is none).
int raw_status(const std::string& response);

// Standard Base64 back to bytes.
std::string decode_base64(const std::string& text);

// The text between the first `before` in `text` and the next `after`;
// "(missing)" when `before` is not there.
std::string between(const std::string& text, const std::string& before, const std::string& after);

// The digests a duplicate registry file holds, read from the file itself.
std::set<std::string> registered_digests(const std::filesystem::path& registry_file);

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// The program started as a child process with its own environment and its
// output captured in files. Killed (SIGKILL) if still running at the end.
class ProgramProcess {
 public:
  // `env` is the complete environment of the child.
  ProgramProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& output_folder);
  ~ProgramProcess();

  // Waits until standard output contains `text`; false on time-out or exit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the exit and returns the status (-1 on time-out).
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int signo);
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_path_, err_path_;
  bool exited_ = false;
  int status_ = -1;
};

// The environment a test run of the program gets: PATH, a private HOME,
// settings file, output folder and port, practice mode.
std::map<std::string, std::string> program_env(const std::filesystem::path& home, int port);

}  // namespace pagelark::testing
