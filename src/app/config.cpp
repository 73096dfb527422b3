/*
 * Resolves settings from the environment, the settings file and built-in defaults into one
 * AppConfig, and reads and writes that file. load_config reads the file once into a Json object
 * and passes it to the _resolve_* helpers. Each helper tries the trimmed environment variable,
 * then the file member through saved_member or saved_text, then a default. The mock mode is
 * resolved before the API key so that a missing key can switch it back to practice mode, and
 * ensure_dirs runs last.
 */
#include "app/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "support/atomic_file.h"
#include "support/path_text.h"
#include "support/text.h"

namespace pagelark {
namespace fs = std::filesystem;
namespace {

const char* const PORT_MESSAGE = "Server port must be a whole number, like 8765.";
const char* const KEY_MESSAGE =
    "OPENAI_API_KEY is required when PAGELARK_MOCK_MODE=false. Set PAGELARK_MOCK_MODE=true to run "
    "without API calls.";

// A member of the settings file, with null counting as absent.
const Json* saved_member(const Json& saved, const char* key) {
  if (!saved.is_object()) return nullptr;
  auto it = saved.find(key);
  if (it == saved.end() || it->is_null()) return nullptr;
  return &*it;
}

// A text setting from the file: strings as they are, integers as decimal
// text. Other kinds (fractions, booleans, lists, maps) are ignored, as if
// the member were absent: no text form of them would be what the user meant.
std::string saved_text(const Json& saved, const char* key) {
  const Json* value = saved_member(saved, key);
  if (!value) return "";
  if (value->is_string()) return sanitize_utf8(value->get_ref<const std::string&>());
  // dump() of an integer is its decimal text: a saved 8765 reads as "8765".
  if (value->is_number_integer()) return value->dump();
  return "";
}

// Creates `folder` and its missing parents, each new one private (0700).
void create_private_dirs(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  // Recursion stops at the first existing ancestor, and the parent_path() != folder test stops at
  // the root, whose parent is itself; missing folders are then made outermost first.
  if (folder.has_parent_path() && folder.parent_path() != folder) create_private_dirs(folder.parent_path());
  // EEXIST counts as success, covering a folder created by someone else after the is_directory
  // check.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("Cannot create the settings folder", folder,
                               std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return sanitize_utf8(value);
}

// An unset variable and one holding only spaces both give "", which the callers here treat as not
// set.
std::string env_trimmed(const char* name) { return trim(env_value(name).value_or("")); }

std::string AppConfig::upload_url() const { return "http://" + public_host + ":" + std::to_string(port) + "/upload"; }

void AppConfig::ensure_dirs() const {
  fs::create_directories(output_dir);
  for (const char* sub : {"originals", "transcriptions", "notes", "metadata"}) {
    fs::create_directories(notes_dir() / sub);
  }
  fs::create_directories(logs_dir());
}

bool _as_bool(const std::string& value, bool fallback) {
  // Only empty text takes the fallback; any other text that is not one of the four words is false,
  // e.g. "off", "2" or "maybe".
  if (value.empty()) return fallback;
  const std::string word = to_lower(trim(value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::optional<int64_t> parse_whole_number(const std::string& text, bool* overflow) {
  if (overflow) *overflow = false;
  const std::string t = trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // A lone sign or blank text is refused here; without this check the empty digit run would give
  // 0.
  if (i == t.size()) return std::nullopt;
  uint64_t magnitude = 0;
  // The magnitude is kept unsigned so the negative limit, one more than INT64_MAX, fits:
  // "-9223372036854775808" is accepted while "9223372036854775808" overflows.
  const uint64_t limit =
      negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  bool too_big = false;
  for (; i < t.size(); ++i) {
    // A non-digit such as the point in "8765.0" refuses the whole text, and this wins over
    // overflow because scanning continues after too_big is set.
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(t[i] - '0');
    if (magnitude > (limit - digit) / 10) too_big = true;
    if (!too_big) magnitude = magnitude * 10 + digit;
  }
  if (too_big) {
    if (overflow) *overflow = true;
    return std::nullopt;
  }
  // Negating the magnitude of INT64_MIN as int64_t would overflow, so that one value is returned
  // directly.
  if (negative)
    return magnitude == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                          : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

fs::path default_output_dir() { return home_dir() / "Documents" / "PagelarkLocal"; }

fs::path default_config_path() {
  const std::string from_env = env_trimmed("PAGELARK_CONFIG_PATH");
  if (!from_env.empty()) return normalized_path(expand_home(from_env));
  return normalized_path((home_dir() / ".pagelark_local" / "config.json").string());
}

Json load_user_settings(const fs::path& config_path) {
  std::error_code ec;
  if (!fs::exists(config_path, ec)) return Json::object();
  std::string text;
  try {
    text = read_file(config_path);
  } catch (const std::exception&) {
    return Json::object();
  }
  if (!is_valid_utf8(text)) return Json::object();
  try {
    Json parsed = parse_json(text);
    return parsed.is_object() ? parsed : Json::object();
  } catch (const Json::exception&) {
    return Json::object();
  }
}

fs::path save_user_settings(const fs::path& config_path, bool mock_mode, const std::string& openai_api_key,
                            const fs::path& output_dir, int64_t port, const std::string& summary_guidance) {
  if (config_path.has_parent_path()) create_private_dirs(config_path.parent_path());
  Json settings = Json::object();
  settings["mock_mode"] = mock_mode;
  settings["openai_api_key"] = openai_api_key;
  settings["output_dir"] = path_text(output_dir);
  settings["port"] = port;
  settings["summary_guidance"] = summary_guidance;
  write_file_atomic(config_path, pretty_json(settings), fs::perms::owner_read | fs::perms::owner_write);
  return config_path;
}

fs::path _resolve_output_dir(const Json& saved) {
  std::string chosen = env_trimmed("PAGELARK_OUTPUT_DIR");
  // A PAGELARK_OUTPUT_DIR holding only spaces counts as unset, so the saved output_dir is used.
  if (chosen.empty()) chosen = trim(saved_text(saved, "output_dir"));
  if (chosen.empty()) chosen = default_output_dir().string();
  return normalized_path(expand_home(chosen));
}

int64_t _resolve_port(const Json& saved) {
  std::string source = env_trimmed("PAGELARK_PORT");
  if (source.empty()) {
    if (const Json* value = saved_member(saved, "port")) {
      // An integer member is returned unchanged, e.g. 70000; the 1-65535 range is checked later by
      // the launcher's serve.
      if (value->is_number_integer()) return value->get<int64_t>();
      // Only a string may still hold a whole number; fractions, booleans,
      // lists and maps are refused like any other non-number.
      if (!value->is_string()) throw ConfigError(PORT_MESSAGE);
      source = sanitize_utf8(value->get_ref<const std::string&>());
    } else {
      source = std::to_string(DEFAULT_PORT);
    }
  }
  bool overflow = false;
  const auto port = parse_whole_number(source, &overflow);
  // Overflow is reported as a range error, since text like "99999999999999999999" is a number far
  // outside any port.
  if (overflow) throw ConfigError("Server port must be between 1 and 65535.");
  if (!port) throw ConfigError(PORT_MESSAGE);
  return *port;
}

bool _resolve_mock_mode(const Json& saved) {
  // A set PAGELARK_MOCK_MODE decides alone, untrimmed: "" falls back to true and "off" gives
  // false, while " " is not empty, so it trims to "" inside _as_bool and gives false.
  if (auto value = env_value("PAGELARK_MOCK_MODE")) return _as_bool(*value, true);
  const Json* value = saved_member(saved, "mock_mode");
  if (!value) return true;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return _as_bool(sanitize_utf8(value->get_ref<const std::string&>()), true);
  // An integer is true only when it is exactly 1, so 2 or -1 give false, as does any other kind of
  // value.
  if (value->is_number_integer()) return value->get<int64_t>() == 1;
  return false;
}

std::string _resolve_summary_guidance(const Json& saved) {
  std::string guidance = env_trimmed("PAGELARK_SUMMARY_GUIDANCE");
  if (guidance.empty()) guidance = trim(saved_text(saved, "summary_guidance"));
  return guidance;
}

std::string _detect_local_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a UDP socket");
  // Stays loopback when connect, getsockname or inet_ntop fails, for example with no route out.
  std::string result = "127.0.0.1";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  // A public address; connecting a UDP socket only asks the routing table
  // which local address would be used, and sends nothing.
  ::inet_pton(AF_INET, "1.1.1.1", &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
      result = text;
    }
  }
  ::close(fd);
  return result;
}

AppConfig load_config(const std::optional<fs::path>& config_path) {
  AppConfig config;
  config.config_path = config_path ? normalized_path(config_path->string()) : default_config_path();
  const Json saved = load_user_settings(config.config_path);

  config.public_host = env_trimmed("PAGELARK_PUBLIC_HOST");
  // Only an empty PAGELARK_PUBLIC_HOST triggers detection, which can throw std::system_error
  // before the port is checked.
  if (config.public_host.empty()) config.public_host = _detect_local_ip();
  config.output_dir = _resolve_output_dir(saved);
  config.port = _resolve_port(saved);

  // Recorded separately because only a mode forced by the environment makes a missing key an
  // error; a file asking for OpenAI mode without a key falls back to practice mode.
  const bool mode_from_env = env_value("PAGELARK_MOCK_MODE").has_value();
  bool mock_mode = _resolve_mock_mode(saved);
  config.openai_api_key = env_trimmed("OPENAI_API_KEY");
  if (config.openai_api_key.empty()) config.openai_api_key = trim(saved_text(saved, "openai_api_key"));
  if (!mock_mode && config.openai_api_key.empty()) {
    if (mode_from_env) throw ConfigError(KEY_MESSAGE);
    mock_mode = true;
  }
  config.mock_mode = mock_mode;
  config.summary_guidance = _resolve_summary_guidance(saved);

  // Folders are created only after every ConfigError check has passed.
  config.ensure_dirs();
  return config;
}

}  // namespace pagelark
