// Writes through the library logger "QUARN". Callers hold the GIL.
#pragma once
#include <string>

namespace quarn {
void log_debug(const std::string& message);
void log_info(const std::string& message);
void log_warning(const std::string& message);
}  // namespace quarn
