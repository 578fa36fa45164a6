// PLACEHOLDER: replaced by the plugin restoration.
#include "publish/plugin_restore.hpp"

namespace agent::publish {

void CheckSql2RestartAllPlugin(msgq::Connection&) {}

}  // namespace agent::publish
