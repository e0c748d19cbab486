// The web-settings answer's text, for the combined report's room too.
#pragma once

#include <string>

namespace cmdd {

// The answer for these settings, as the web-settings command sends it.
std::string ZemSettingText(int httpPort, int httpsPort, bool redirect);

}  // namespace cmdd
