/*
 * Builds the text of a match's end from both name helpers; protobuf's generated name functions
 * yield an empty string for a value outside the enum, which then prints as its number.
 */
#include "rules/contracts.h"

namespace kavex::rules {

std::string ReasonName(EventGameOver::EndingReason r) {
  const std::string& name = EventGameOver::EndingReason_Name(r);
  return name.empty() ? std::to_string(static_cast<int>(r)) : name;
}

std::string BlameName(EventGameOver::BlameStop b) {
  const std::string& name = EventGameOver::BlameStop_Name(b);
  return name.empty() ? std::to_string(static_cast<int>(b)) : name;
}

std::string StopRequest::ErrorText() const {
  return base::Sprintf("stoped due to %s (blame %s)", ReasonName(Reason), BlameName(Blame));
}

}  // namespace kavex::rules
