// The kit's Logger over the program's structured logger, for the kit clients
// that run inside the server (the training assistant's bots). Not part of the
// installed kit: a bot program uses DefaultLogger or its own Logger.
//
// Thread-safety: as base::Logger, safe from any thread.
#pragma once

#include <memory>

#include "base/logger.h"
#include "botclient/logger.h"

namespace kavex::botclient {

// A Logger over a structured logger (its sugared, printf-like form).
std::shared_ptr<Logger> NewLogger(base::Logger logger);

}  // namespace kavex::botclient
