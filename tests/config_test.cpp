/*
 * Checks load_config: how settings resolve from environment variables over the settings file over
 * defaults, what is rejected with a ConfigError, and that folders are created only after
 * resolution succeeds. It also checks save_user_settings and the file it writes. The fixture
 * points HOME at a temporary folder, so every default path lands inside it.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include "support/path_text.h"
#include "support/test_support.h"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;
using Env = std::map<std::string, std::optional<std::string>>;

// Raised only when mock mode resolves to false and no key is found. A file that turns mock mode
// off without a key falls back to practice silently.
const char* const KEY_MESSAGE =
    "OPENAI_API_KEY is required when PAGELARK_MOCK_MODE=false. Set PAGELARK_MOCK_MODE=true to run without API "
    "calls.";
const char* const PORT_MESSAGE = "Server port must be a whole number, like 8765.";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    // A fixed public host makes upload_url predictable.
    env_.set("PAGELARK_PUBLIC_HOST", "192.168.1.20");
  }
  fs::path settings() const { return home_ / "settings.json"; }

  testing::TempDir home_;
  testing::CleanSettingsEnv env_;
};

TEST_F(ConfigTest, DefaultsWithEmptyEnvironmentAndNoFile) {
  // Without a public host set, one is still filled in, as checked below.
  env_.set("PAGELARK_PUBLIC_HOST", std::nullopt);
  const AppConfig config = load_config();
  EXPECT_TRUE(config.mock_mode);
  EXPECT_EQ(config.port, 8765);
  EXPECT_EQ(config.app_name, "Pagelark Local");
  EXPECT_EQ(config.host, "0.0.0.0");
  EXPECT_EQ(config.output_dir, home_.path() / "Documents" / "PagelarkLocal");
  EXPECT_EQ(config.config_path, home_.path() / ".pagelark_local" / "config.json");
  EXPECT_EQ(config.openai_api_key, "");
  EXPECT_EQ(config.summary_guidance, "");
  EXPECT_FALSE(config.public_host.empty());
  for (const char* sub : {"Notes/originals", "Notes/transcriptions", "Notes/notes", "Notes/metadata", "logs"}) {
    EXPECT_TRUE(fs::is_directory(config.output_dir / sub)) << sub;
  }
  // Only the output folders are created, never the settings file.
  EXPECT_FALSE(fs::exists(config.config_path)) << "resolution never creates the settings file";
}

// An empty error means the case must resolve. The other members default to practice mode, port
// 8765, and no key or guidance.
struct SettingsCase {
  const char* name;
  Env env;
  std::optional<std::string> file;
  // Expected outcome: an error message, or the resolved values.
  std::string error = "";
  bool mock_mode = true;
  int64_t port = 8765;
  std::string key = "";
  std::string guidance = "";
};

TEST_F(ConfigTest, ResolutionTable) {
  // Mode words true, yes, on and 1 count as on (trimmed, any case), and anything else non-blank
  // counts as off. An empty variable keeps the default, and blanks alone mean off. In the file,
  // integer 1 is on, other integers, fractions and lists are off, and null counts as absent. Ports
  // may be padded or signed, have no range check, and must be whole. Broken settings files, a list
  // root, non-UTF-8 text or a byte-order mark are ignored entirely.
  const SettingsCase cases[] = {
      {"empty mode variable means practice even with a key and mode off in the file",
       {{"PAGELARK_MOCK_MODE", ""}}, R"({"mock_mode": false, "openai_api_key": "sk-file"})", "", true, 8765,
       "sk-file"},
      {"blank mode variable is off, no key", {{"PAGELARK_MOCK_MODE", "  "}}, std::nullopt, KEY_MESSAGE},
      {"mode 0 no key", {{"PAGELARK_MOCK_MODE", "0"}}, std::nullopt, KEY_MESSAGE},
      {"mode no, no key", {{"PAGELARK_MOCK_MODE", "no"}}, std::nullopt, KEY_MESSAGE},
      {"mode off, no key", {{"PAGELARK_MOCK_MODE", "off"}}, std::nullopt, KEY_MESSAGE},
      {"mode enabled is off", {{"PAGELARK_MOCK_MODE", "enabled"}}, std::nullopt, KEY_MESSAGE},
      {"mode false with env key", {{"PAGELARK_MOCK_MODE", "false"}, {"OPENAI_API_KEY", " sk-env "}}, std::nullopt,
       "", false, 8765, "sk-env"},
      {"TRUE", {{"PAGELARK_MOCK_MODE", "TRUE"}}, std::nullopt},
      {" Yes ", {{"PAGELARK_MOCK_MODE", " Yes "}}, std::nullopt},
      {"On", {{"PAGELARK_MOCK_MODE", "On"}}, std::nullopt},
      {"1", {{"PAGELARK_MOCK_MODE", "1"}}, std::nullopt},
      {"2 with key is off", {{"PAGELARK_MOCK_MODE", "2"}, {"OPENAI_API_KEY", "k"}}, std::nullopt, "", false, 8765,
       "k"},
      {"y with key is off", {{"PAGELARK_MOCK_MODE", "y"}, {"OPENAI_API_KEY", "k"}}, std::nullopt, "", false, 8765,
       "k"},
      {"truee with key is off", {{"PAGELARK_MOCK_MODE", "truee"}, {"OPENAI_API_KEY", "k"}}, std::nullopt, "", false,
       8765, "k"},
      {"file mode off, no key: practice silently", {}, R"({"mock_mode": false})"},
      {"file mode off with file key", {}, R"({"mock_mode": false, "openai_api_key": " sk-f "})", "", false, 8765,
       "sk-f"},
      {"file mode string", {}, R"({"mock_mode": "off", "openai_api_key": "k"})", "", false, 8765, "k"},
      {"file mode empty string is the default", {}, R"({"mock_mode": "", "openai_api_key": "k"})", "", true, 8765,
       "k"},
      {"file mode integer 1", {}, R"({"mock_mode": 1, "openai_api_key": "k"})", "", true, 8765, "k"},
      {"file mode integer 2", {}, R"({"mock_mode": 2, "openai_api_key": "k"})", "", false, 8765, "k"},
      {"file mode fraction", {}, R"({"mock_mode": 1.0, "openai_api_key": "k"})", "", false, 8765, "k"},
      {"file mode list", {}, R"({"mock_mode": [], "openai_api_key": "k"})", "", false, 8765, "k"},
      {"file mode null is absent", {}, R"({"mock_mode": null, "openai_api_key": "k"})", "", true, 8765, "k"},
      {"port env padded", {{"PAGELARK_PORT", "  9000 "}}, std::nullopt, "", true, 9000},
      {"port env plus", {{"PAGELARK_PORT", "+9000"}}, std::nullopt, "", true, 9000},
      {"port env letters", {{"PAGELARK_PORT", "abc"}}, std::nullopt, PORT_MESSAGE},
      {"port env fraction", {{"PAGELARK_PORT", "90.5"}}, std::nullopt, PORT_MESSAGE},
      {"port env 80 has no range check", {{"PAGELARK_PORT", "80"}}, std::nullopt, "", true, 80},
      {"port env blank falls through to file", {{"PAGELARK_PORT", "  "}}, R"({"port": 9100})", "", true, 9100},
      {"port file string", {}, R"({"port": "9000"})", "", true, 9000},
      {"port file padded string", {}, R"({"port": " 9001 "})", "", true, 9001},
      {"port file fraction", {}, R"({"port": 9000.0})", PORT_MESSAGE},
      {"port file exponent", {}, R"({"port": 9e3})", PORT_MESSAGE},
      {"port file bool", {}, R"({"port": true})", PORT_MESSAGE},
      {"port file empty string", {}, R"({"port": ""})", PORT_MESSAGE},
      {"port file list", {}, R"({"port": [9000]})", PORT_MESSAGE},
      {"port file null", {}, R"({"port": null})", "", true, 8765},
      {"port checked before the key rule", {{"PAGELARK_PORT", "x"}, {"PAGELARK_MOCK_MODE", "false"}}, std::nullopt,
       PORT_MESSAGE},
      {"key from env beats file", {{"OPENAI_API_KEY", "env"}}, R"({"openai_api_key": "file"})", "", true, 8765,
       "env"},
      {"integer key counts as text", {}, R"({"openai_api_key": -42})", "", true, 8765, "-42"},
      {"guidance env beats file", {{"PAGELARK_SUMMARY_GUIDANCE", " short "}}, R"({"summary_guidance": "long"})",
       "", true, 8765, "", "short"},
      {"guidance from file trimmed", {}, R"({"summary_guidance": "  bullets  "})", "", true, 8765, "", "bullets"},
      {"guidance of another type is ignored", {}, R"({"summary_guidance": true})"},
      {"unknown members ignored", {}, R"({"other": 1, "port": 9200})", "", true, 9200},
      {"settings file that is a list", {}, "[]"},
      {"settings file invalid JSON", {}, "{port: 1"},
      {"settings file not UTF-8", {}, "{\"port\": \"9\xff\"}"},
      {"settings file with byte-order mark", {}, "\xEF\xBB\xBF{\"port\": 9300}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its own variables, and they are restored when the case ends.
    testing::ScopedEnv scoped(c.env);
    // Clears the previous case's file so no setting leaks into this one.
    fs::remove(settings());
    if (c.file) write_text(settings(), *c.file);
    if (!c.error.empty()) {
      try {
        load_config(settings());
        ADD_FAILURE() << "expected ConfigError";
      } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const AppConfig config = load_config(settings());
    EXPECT_EQ(config.mock_mode, c.mock_mode);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.openai_api_key, c.key);
    EXPECT_EQ(config.summary_guidance, c.guidance);
  }
}

TEST_F(ConfigTest, BooleanParser) {
  EXPECT_TRUE(_as_bool("", true));
  EXPECT_FALSE(_as_bool("", false));
  // Blanks alone are an explicit off, unlike the empty string, which keeps the default.
  EXPECT_FALSE(_as_bool(" ", true)) << "blanks only is false, not the default";
  EXPECT_TRUE(_as_bool("\tYES\n", false));
}

TEST_F(ConfigTest, OutputFolderSources) {
  {
    testing::ScopedEnv scoped(Env{{"PAGELARK_OUTPUT_DIR", "~/Notes Out/"}});
    // ~ expands to HOME and the trailing slash is dropped.
    EXPECT_EQ(load_config(settings()).output_dir, home_.path() / "Notes Out");
  }
  write_text(settings(), R"({"output_dir": "   "})");
  // A blank output_dir in the file falls back to the default folder.
  EXPECT_EQ(load_config(settings()).output_dir, home_.path() / "Documents" / "PagelarkLocal");
  write_text(settings(), R"({"output_dir": "rel//notes/./"})");
  // Relative paths are normalized ("rel//notes/./" becomes "rel/notes") and created under the
  // working directory, so they are removed afterwards.
  EXPECT_EQ(path_text(load_config(settings()).output_dir), "rel/notes");
  fs::remove_all("rel");
  {
    testing::ScopedEnv scoped(Env{{"PAGELARK_CONFIG_PATH", " ~/cfg/x.json "}});
    // The config path from the environment is trimmed before ~ is expanded.
    EXPECT_EQ(default_config_path(), home_.path() / "cfg" / "x.json");
  }
}

TEST_F(ConfigTest, FailedResolutionCreatesNothing) {
  const fs::path out = home_ / "out";
  testing::ScopedEnv scoped(Env{{"PAGELARK_OUTPUT_DIR", out.string()}, {"PAGELARK_PORT", "abc"}});
  EXPECT_THROW(load_config(settings()), ConfigError);
  // A bad port stops resolution before any folder is created.
  EXPECT_FALSE(fs::exists(out));
  scoped.set("PAGELARK_PORT", std::nullopt);
  scoped.set("PAGELARK_MOCK_MODE", "false");
  // The missing-key rule also fails before folder creation.
  EXPECT_THROW(load_config(settings()), ConfigError);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ConfigTest, UploadAddress) {
  EXPECT_EQ(load_config(settings()).upload_url(), "http://192.168.1.20:8765/upload");
  testing::ScopedEnv scoped(Env{{"PAGELARK_PUBLIC_HOST", "fe80::1"}, {"PAGELARK_PORT", "9000"}});
  // The host and port are placed into the address as given.
  EXPECT_EQ(load_config(settings()).upload_url(), "http://fe80::1:9000/upload");
}

TEST_F(ConfigTest, SaveThenLoadRoundTrips) {
  const fs::path path = home_ / "new" / "deeper" / "config.json";
  const fs::path out = home_ / "Café Notes";
  save_user_settings(path, false, "sk-abc", out, 9100, "Keep it short");
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"mock_mode\": false,\n"
            "  \"openai_api_key\": \"sk-abc\",\n"
            "  \"output_dir\": \"" + out.parent_path().string() + "/Caf\\u00e9 Notes\",\n"
            "  \"port\": 9100,\n"
            "  \"summary_guidance\": \"Keep it short\"\n"
            "}");
  // The settings file holds the API key, so it is written owner-only (0600).
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Every folder the save creates is owner-only (0700), including intermediate ones.
  EXPECT_EQ(fs::status(path.parent_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  const AppConfig config = load_config(path);
  EXPECT_FALSE(config.mock_mode);
  EXPECT_EQ(config.openai_api_key, "sk-abc");
  EXPECT_EQ(config.output_dir, out);
  EXPECT_EQ(config.port, 9100);
  EXPECT_EQ(config.summary_guidance, "Keep it short");

  // OpenAI mode saved without a key comes back as practice mode.
  save_user_settings(path, false, "", out, 9100);
  // The key rule falls back to practice mode on load instead of raising an error.
  EXPECT_TRUE(load_config(path).mock_mode);
  // Other members of an old file are not carried over; a loose file is made private.
  write_text(path, R"({"extra": 1})");
  fs::permissions(path, fs::perms::all);
  save_user_settings(path, true, "", out, 8765);
  EXPECT_EQ(load_user_settings(path).count("extra"), 0u);
  // A save rewrites the whole file from its arguments and narrows loose permissions back to 0600.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigTest, UnwritableOutputFolderIsNotAConfigError) {
  write_text(home_ / "a-file", "x");
  testing::ScopedEnv scoped(Env{{"PAGELARK_OUTPUT_DIR", (home_ / "a-file" / "out").string()}});
  // A regular file in the output path makes folder creation fail with filesystem_error, not a
  // ConfigError.
  EXPECT_THROW(load_config(settings()), fs::filesystem_error);
}

}  // namespace
}  // namespace pagelark
