// The settings file loader and every resolver that reads its values, on
// arbitrary file contents. Nothing may escape but ConfigError.
#include "app/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pagelark;
  const auto path = fuzzing::write_input("config.json", data, size);
  const Json saved = load_user_settings(path);
  if (!saved.is_object()) std::abort();
  try {
    (void)_resolve_port(saved);
  } catch (const ConfigError&) {
  }
  (void)_resolve_output_dir(saved);
  (void)_resolve_mock_mode(saved);
  (void)_resolve_summary_guidance(saved);
  return 0;
}
