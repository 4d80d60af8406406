// The per-user application folder of a desktop instance and path joining.
#pragma once

#include <string>
#include <string_view>

namespace morvek::platform {

// The folder "MorvekRemote" under the value of APPDATA; where that is empty,
// under the per-user configuration folder of the system; where that cannot be
// found either, under the current folder. The folder and its missing parents
// are made (owner-only) on every call; a failure there is left to the file
// operations that follow. Nothing is cached.
std::string appDir();

// `dir` and `name` joined by the system's path separator. Paths are UTF-8.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace morvek::platform
