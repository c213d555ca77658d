// The errors of the bot client kit. Compare with base::Is:
//
//   if (base::Is(err, botclient::ErrConnectionClosed())) { /* the match is over */ }
//
// Thread-safety: immutable values.
#pragma once

#include "base/error.h"

namespace kavex::botclient {

// "grpc connection closed by the server": the server ended the stream (the
// match is over, or the player was dropped).
const base::Error& ErrConnectionClosed();
// "grpc stream error": the stream broke; the error wrapping it tells why.
const base::Error& ErrStreamError();
// "invalid snapshot state (nil)": a turn without a snapshot view.
const base::Error& ErrInvalidSnapshot();
// "player not found in the game snapshot"
const base::Error& ErrPlayerNotFound();
// "no ball found in the snapshot"
const base::Error& ErrNoBall();

}  // namespace kavex::botclient
