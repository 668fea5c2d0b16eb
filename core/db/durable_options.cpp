// Parsing the durability mode named by callers.
#include "db/durable_options.h"

namespace nimb {

Result<DurabilityMode> parse_durability_mode(std::string_view text) {
  if (text == "always") return DurabilityMode::kAlways;
  if (text == "interval") return DurabilityMode::kInterval;
  if (text == "manual") return DurabilityMode::kManual;
  return NimbError::invalid_argument("durability_mode must be one of: always, interval, manual");
}

}  // namespace nimb
