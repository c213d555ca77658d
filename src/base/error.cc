/*
 * Stores an error as a shared immutable node with a text, a kind and a cause, where a null node
 * means "no error". Wrapping puts a new node in front of the old one, and Is walks that chain,
 * comparing with SameAs at each step.
 */
#include "base/error.h"

namespace kavex::base {

struct Error::Node {
  std::string text;
  std::string kind;
  Error cause;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, {}}));
}

Error Error::Fixed(std::string_view kind, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::string(kind), {}}));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, std::move(cause)}));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

std::string_view Error::Kind() const { return node_ ? std::string_view(node_->kind) : std::string_view(); }

bool Error::SameAs(const Error& target) const {
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  // Nodes from New and WithCause have an empty kind, so they match only by pointer; equal texts
  // count only between errors of the same non-empty kind.
  return !node_->kind.empty() && node_->kind == target.node_->kind && node_->text == target.node_->text;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (cause.ok()) return cause;
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Error::WithCause(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  // "No error" matches only "no error"; the loop below would never find it, as it stops at the end
  // of the chain.
  if (target.ok()) return err.ok();
  for (Error e = err; !e.ok(); e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace kavex::base
