// Settings resolution: the environment, the settings file config.json and
// the built-in defaults become one AppConfig; the settings file is read and
// written here too.
//
// Precedence: a non-empty environment value beats the settings file, which
// beats the default; PAGELARK_MOCK_MODE counts when present at all, and a
// missing API key can force practice mode. Nothing is cached: each
// load_config() reads the environment, the file and the network afresh.
// Stateless; safe on any thread (the environment is only read).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/errors.h"
#include "support/json_format.h"

namespace pagelark {

inline constexpr int64_t DEFAULT_PORT = 8765;

// The failure of settings resolution; its message is shown to the user as
// "Startup error: {message}".
PAGELARK_ERROR_KIND(ConfigError, PagelarkError);

// The resolved settings. Made only by load_config() and never changed; a
// settings change makes a new record.
struct AppConfig {
  std::string app_name = "Pagelark Local";
  std::string host = "0.0.0.0";
  int64_t port = DEFAULT_PORT;
  std::string public_host;
  std::filesystem::path output_dir;
  std::filesystem::path config_path;
  bool mock_mode = true;
  std::string openai_api_key;
  std::string summary_guidance;

  std::filesystem::path notes_dir() const { return output_dir / "Notes"; }
  std::filesystem::path collated_summary_path() const { return output_dir / "MasterSummary.md"; }
  std::filesystem::path all_notes_path() const { return output_dir / "all_notes.md"; }
  std::filesystem::path logs_dir() const { return output_dir / "logs"; }
  std::filesystem::path app_log_path() const { return logs_dir() / "app.log"; }
  std::filesystem::path hash_registry_path() const { return output_dir / "hash_registry.json"; }
  // "http://{public_host}:{port}/upload", the host inserted verbatim.
  std::string upload_url() const;

  // Creates the output folder, Notes/{originals,transcriptions,notes,metadata}
  // and logs/, with missing parents. File-system failures propagate.
  void ensure_dirs() const;
};

// Resolves the settings from `config_path` (default_config_path() when not
// given), the environment and the defaults, then creates the output tree.
// Throws ConfigError for a port that is not a whole number and for OpenAI
// mode forced by PAGELARK_MOCK_MODE without a key; nothing is created then.
AppConfig load_config(const std::optional<std::filesystem::path>& config_path = std::nullopt);

// The members of the settings file as a JSON object; an empty object when
// the file is missing, unreadable, not UTF-8, not JSON or not an object.
Json load_user_settings(const std::filesystem::path& config_path);

// Writes the five settings as pretty JSON, readable by the owner only
// (0600; folders it creates get 0700), replacing the file in one step.
// Checks nothing. Returns `config_path`; write failures propagate.
std::filesystem::path save_user_settings(const std::filesystem::path& config_path, bool mock_mode,
                                         const std::string& openai_api_key, const std::filesystem::path& output_dir,
                                         int64_t port, const std::string& summary_guidance = "");

std::filesystem::path default_output_dir();
std::filesystem::path default_config_path();

// The boolean parser: "" gives `fallback`; otherwise true exactly for
// "1", "on", "yes", "true" after trimming and lower-casing.
bool _as_bool(const std::string& value, bool fallback);
std::filesystem::path _resolve_output_dir(const Json& saved);
int64_t _resolve_port(const Json& saved);
bool _resolve_mock_mode(const Json& saved);
std::string _resolve_summary_guidance(const Json& saved);
// The IPv4 address this computer would send from to reach the internet;
// "127.0.0.1" without a route. Sends nothing. Throws std::system_error when
// no socket can be created.
std::string _detect_local_ip();

// Parses a whole number in base 10: optional sign, surrounding whitespace
// ignored. Empty when the text is not one or does not fit in 64 bits
// (`overflow` tells the two apart).
std::optional<int64_t> parse_whole_number(const std::string& text, bool* overflow = nullptr);

// The value of an environment variable as UTF-8 (bad bytes replaced), or
// nullopt when the variable is not set.
std::optional<std::string> env_value(const char* name);
// The trimmed value of an environment variable; "" when unset.
std::string env_trimmed(const char* name);

}  // namespace pagelark
