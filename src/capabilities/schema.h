#pragma once
// Payload descriptions (InputSchema), built fresh from one table per call.
#include <string_view>

#include "core/interfaces/payload.h"

namespace capabilities {

// The schema of capability `name`: {key: {type, description[, items: {type}]}}.
// Empty object for an unknown name.
core::Payload SchemaFor(std::string_view name);

}  // namespace capabilities
