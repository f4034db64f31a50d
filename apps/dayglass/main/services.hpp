// The service values this build of Dayglass was configured with.
#pragma once

#include "kelvra/service_config.hpp"

namespace dayglass {

kelvra::ServiceConfig build_service_config();

}  // namespace dayglass
