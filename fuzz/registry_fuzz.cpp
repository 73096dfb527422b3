// The duplicate registry loader on arbitrary file contents. A registry that
// loads must write itself back as a file that loads to the same set.
#include "app/services/hash_registry.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pagelark;
  const auto path = fuzzing::write_input("hash_registry.json", data, size);
  try {
    HashRegistry registry(path);
    const size_t count = registry.count();
    registry.register_many({});
    HashRegistry reloaded(path);
    if (reloaded.count() != count) std::abort();
  } catch (const RegistryError&) {
  }
  return 0;
}
