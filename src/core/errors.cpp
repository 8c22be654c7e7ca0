/*
 * Holds the process-wide switch that turns the QUARN_ASSERT checks on or off.
 */
#include "core/errors.h"

namespace quarn {
namespace {
bool g_assertions_enabled = true;
}
bool assertions_enabled() { return g_assertions_enabled; }
void set_assertions_enabled(bool enabled) { g_assertions_enabled = enabled; }
}  // namespace quarn
