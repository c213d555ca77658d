// The refusals of the match state machine: errors of the kind "machine",
// recognisable with base::Is wherever they travel (the Game endpoint answers
// a refused join with them).
//
// Thread-safety: immutable values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavex::rules {

inline constexpr std::string_view kErrorKind = "machine";

// An error of the state machine's own type; two with the same text are the
// same error.
inline base::Error MachineError(std::string text) { return base::Error::Fixed(kErrorKind, std::move(text)); }

// The requested side already has a player with that shirt number.
inline const base::Error& ErrPositionNotAvailable() {
  static const base::Error err = MachineError("position not available");
  return err;
}
// The shirt number is 0 or above 11.
inline const base::Error& ErrInvalidPlayerNumber() {
  static const base::Error err = MachineError("invalid player number");
  return err;
}
// No initial position, or one that breaks a placement rule.
inline const base::Error& ErrInvalidInitialPosition() {
  static const base::Error err = MachineError("invalid initial position");
  return err;
}
// The requested side is neither HOME nor AWAY.
inline const base::Error& ErrInvalidTeamSide() {
  static const base::Error err = MachineError("invalid team side");
  return err;
}
// Access tokens are configured and the join's token does not match.
inline const base::Error& ErrInvalidToken() {
  static const base::Error err = MachineError("invalid token");
  return err;
}

}  // namespace kavex::rules
