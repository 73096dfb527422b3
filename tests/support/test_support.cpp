/*
 * Shared test helpers. They provide temporary folders that are removed even when a test has made
 * them read-only, and environment overrides that are undone on destruction. They also cover local
 * time points, loopback socket probes, raw HTTP exchanges, Base64 decoding and file reading and
 * writing. ProgramProcess starts the built program with a chosen environment. Its stdout and
 * stderr go to files that tests poll for text or for the exit status.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/json_format.h"

namespace pagelark::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "pagelark-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, which is why it is given the string's writable buffer.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing.
  std::error_code ec;
  // Tests make folders read-only on purpose; give them back before removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Deleting an entry needs write and search permission on its folder, so every folder gets them
    // back first.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) set(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change to a name records its old value, so repeated sets still restore the
  // original one.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

CleanSettingsEnv::CleanSettingsEnv() {
  // Each variable is cleared through set, so its earlier value is saved like any other.
  for (const char* name : {"PAGELARK_CONFIG_PATH", "PAGELARK_OUTPUT_DIR", "PAGELARK_PORT", "PAGELARK_MOCK_MODE",
                           "PAGELARK_PUBLIC_HOST", "PAGELARK_SUMMARY_GUIDANCE", "OPENAI_API_KEY"}) {
    set(name, std::nullopt);
  }
}

TimePoint local_time(int year, int month, int day, int hour, int minute, int second, int micros) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // A value of -1 lets mktime decide on daylight saving time for the given local date.
  // Microseconds are added afterwards because std::tm has no field finer than seconds.
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields)) + std::chrono::microseconds(micros);
}

// Binding port 0 lets the kernel choose a free loopback port, which getsockname then reads back
// before the socket is closed.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool wait_for_listening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try uses a fresh socket. The loop polls every 5 ms and returns false once the deadline
    // passes without a connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string raw_http(const std::string& bind_ip, int port, const std::string& request, bool half_close) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, bind_ip.c_str(), &local.sin_addr);
  // Binding bind_ip before connecting makes the server see that address as the client's source.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind " + bind_ip);
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Shutting down the write side tells the server that the request is complete while the reply can
  // still be read.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string response;
  char buffer[65536];
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Reading stops when the peer closes, on an error, or when one recv waits 30 s.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return response;
}

int raw_status(const std::string& response) {
  // Anything that does not start with "HTTP/1.1 " yields 0. For "HTTP/1.1 404 Not Found", the
  // three characters at index 9 give 404.
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

std::string decode_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    // Padding ends decoding, while any other character outside the alphabet, whitespace included,
    // throws.
    if (c == '=') break;
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) throw std::runtime_error("not Base64");
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    // Each character adds 6 bits, and a byte is emitted once 8 are present. After two characters
    // there are 12 bits: one byte comes out and 4 bits wait. Four characters make 24 bits, which
    // is three bytes. Older bits may wrap out of the unsigned buffer, but only the low bits are
    // read.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

void write_text(const fs::path& path, const std::string& text) {
  // Parent folders are created first. Binary mode writes the bytes without newline translation.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

ProgramProcess::ProgramProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                               const fs::path& output_folder)
    : out_path_(output_folder / "stdout.txt"), err_path_(output_folder / "stderr.txt") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Output files are truncated, so the text polled in this run comes only from this process.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // envp and args point into strings that stay alive until posix_spawnp returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The copy gives writable buffers for the char* array that posix_spawnp takes.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ProgramProcess::~ProgramProcess() {
  // A process that was never seen to exit is killed and reaped, so none outlives the test.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ProgramProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Output is checked before reaping, and checked once more after an exit, to catch text written
    // just before the program ended.
    if (out().find(text) != std::string::npos) return true;
    if (!exited_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A normal exit gives its exit code, while a death by signal gives 128 plus the signal
        // number.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    if (exited_) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ProgramProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_ && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Returns -1 when the process is still running at the deadline.
  return exited_ ? status_ : -1;
}

void ProgramProcess::signal(int signo) { ::kill(pid_, signo); }
std::string ProgramProcess::out() const { return read_text(out_path_); }
std::string ProgramProcess::err() const { return read_text(err_path_); }

std::map<std::string, std::string> program_env(const fs::path& home, int port) {
  // The environment is built from scratch. Only PATH, sanitizer options and TZ are carried over,
  // so the user's own settings cannot leak into the program.
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* value = std::getenv(keep)) env[keep] = value;
  }
  env["HOME"] = home.string();
  env["PAGELARK_CONFIG_PATH"] = (home / "settings" / "config.json").string();
  env["PAGELARK_OUTPUT_DIR"] = (home / "out").string();
  env["PAGELARK_PORT"] = std::to_string(port);
  env["PAGELARK_PUBLIC_HOST"] = "192.168.1.20";
  // A browser that does nothing, so tests never open a real one.
  env["BROWSER"] = "true";
  return env;
}

std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t start = text.find(before);
  if (start == std::string::npos) return "(missing)";
  const size_t from = start + before.size();
  // If the closing text is absent, npos minus from is very large, so substr returns the rest of
  // the text.
  return text.substr(from, text.find(after, from) - from);
}

std::set<std::string> registered_digests(const fs::path& registry_file) {
  const Json registry = Json::parse(read_text(registry_file));
  std::set<std::string> digests;
  // Reads the "processed_hashes" array, and the set drops any duplicate digests.
  for (const auto& digest : registry["processed_hashes"]) digests.insert(digest.get<std::string>());
  return digests;
}

}  // namespace pagelark::testing
