// The error message box of the desktop instance.
#pragma once

#include <string_view>

namespace morvek::platform {

// Shows `text` under `title` in a modal error box with one OK button and
// returns once the user has dismissed it. Where no box can be shown the text
// goes to standard error. A title or text holding a NUL character shows
// nothing at all.
void msgbox(std::string_view title, std::string_view text);

}  // namespace morvek::platform
