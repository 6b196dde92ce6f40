// Session ids: a random UUID (version 4) per request, lower-case canonical text.
#pragma once

#include <string>

namespace agent {

// 36 characters, 8-4-4-4-12 hexadecimal digits with hyphens, lower case.
std::string NewSessionId();

}  // namespace agent
