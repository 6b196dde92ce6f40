/*
 * Formats a libuuid random UUID; the 37 bytes hold 36 characters and the NUL.
 */
#include "common/uuid.h"

#include <uuid/uuid.h>

namespace agent {

std::string NewSessionId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace agent
