// The constant resources built into the program: the page (one document with
// its style sheet and script inline) and the icon (ICO of seven PNG images,
// 16 to 256 pixels square).
#pragma once

#include <string_view>

namespace morvek::ui {

std::string_view pageHTML();
std::string_view iconICO();

}  // namespace morvek::ui
