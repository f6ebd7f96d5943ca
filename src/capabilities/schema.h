#pragma once
// Payload descriptions (InputSchema), built fresh from one table per call.
#include <string_view>

#include "duck/payload.h"

namespace caps {

// The schema of capability `name`: {key: {type, description[, items: {type}]}}.
// Empty object for an unknown name.
duck::D SchemaFor(std::string_view name);

}  // namespace caps
