// Browser ids: a word of a fixed list of 326 colour and country names, an
// underscore, and a number from 0 to 9999 (the nanosecond of the current
// second modulo 10000), for example teal_4711.
//
// Words are drawn from a shuffled copy of the list without putting them
// back; when the copy is used up it is filled and shuffled again, so ids
// never run out (a fixed supply would let anyone disable the viewer with a
// few hundred page loads).
//
// Thread-safety: New may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kavex::frontend {

// The 326 words, in their stored order ("peru" twice).
std::span<const char* const> UniquerWords();

class Uniquer {
 public:
  // A new browser id.
  std::string New() ABSL_LOCKS_EXCLUDED(mu_);
  // The next word alone.
  std::string NewWord() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void shuffle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  std::optional<std::vector<std::string>> source_ ABSL_GUARDED_BY(mu_);
  std::mt19937_64 random_ ABSL_GUARDED_BY(mu_);
  bool seeded_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace kavex::frontend
