// Values shared by the tests and their helper processes.
#pragma once

#include "app/config.hpp"

namespace morvek::test {

// Two settings that differ in every field and in length.
inline const app::config kSettingsA{"111111111", "aaaa", "a.example", 1, false, "",
                                    std::string(64, 'a')};
inline const app::config kSettingsB{"222222222", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                                    "relay.b.example.org", 65535, true, "relay.b.example.org:9000",
                                    std::string(32, '0') + std::string(32, 'f')};

}  // namespace morvek::test
