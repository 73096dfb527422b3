// Where the program's shipped data files are: the resource root `app` with
// its folders templates/, static/ and prompts/.
//
// The root is found from the executable's own location, never from a path
// compiled in: "<folder of the executable>/../app" (the source tree and any
// build folder with an `app/` beside it), else
// "<folder of the executable>/../share/pagelark/app" (an installed program).
// The program never writes there. Thread-safe; the root is found once.
#pragma once

#include <filesystem>

namespace pagelark {

// Throws ResourceError naming the folders it looked for when none exists.
std::filesystem::path app_root();
std::filesystem::path templates_dir();
std::filesystem::path static_dir();
std::filesystem::path prompts_dir();

// Checks that the root and its three folders exist; throws ResourceError
// naming the first missing folder.
void verify_resources();

}  // namespace pagelark
