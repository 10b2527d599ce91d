// The one piece of the test support that the cross-built unit tests use: where the
// receiver's folder would be.
#include "host_runner.h"

namespace testsupport {

std::string builtHostDir() { return ORBICAST_HOST_DIR; }

}  // namespace testsupport
