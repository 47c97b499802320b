/*
 * Picks a directory: the environment's if nonempty, else the compiled-in one.
 */
#include "oz_test/local_service.hpp"

#include <cstdlib>
#include <string>

namespace oz_test {

std::string peer_dir() {
  const char* dir = std::getenv("OZ_PEER_DIR");
  return dir && *dir ? dir : OZ_PEER_DIR;
}

}  // namespace oz_test
