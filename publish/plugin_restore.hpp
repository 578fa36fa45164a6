// Bringing every recorded plugin back at each worker start.
#pragma once

#include "msgq/connection.hpp"

namespace agent::publish {

// For each plugin row to run: verify the file, fetch it again when missing,
// empty or altered, start it and supervise it. Does not touch AllFree.
void CheckSql2RestartAllPlugin(msgq::Connection& conn);

}  // namespace agent::publish
