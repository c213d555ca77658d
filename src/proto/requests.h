// Reading the requests of the gRPC services. A request whose bytes do not
// decode as its message (a broken encoding, a string that is not UTF-8) ends
// its call with INVALID_ARGUMENT and a text naming the message, and reaches
// no handler.
//
// gRPC's own typed handlers do not allow that: a unary callback method
// answers UNIMPLEMENTED with no text, a synchronous one INTERNAL. So every
// unary method is registered through DecodingService::DecodeUnary, which
// reads its request through Decoded<M>, and the raw streaming methods call
// DecodeRequest themselves.
//
// Thread-safety: stateless; the handlers run on gRPC's callback threads.
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/server_callback.h>

#include <string>
#include <string_view>

namespace kavex::proto {

// The status of a request that does not decode as a `descriptor` message.
inline grpc::Status UnreadableRequest(const google::protobuf::Descriptor& descriptor) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unreadable " + descriptor.full_name());
}

// Decodes the bytes of a raw call into `out`; UnreadableRequest if they are
// not a M.
template <class M>
grpc::Status DecodeRequest(const grpc::ByteBuffer& bytes, M& out) {
  grpc::ByteBuffer copy(bytes);  // shares the slices
  if (!grpc::SerializationTraits<M>::Deserialize(&copy, &out).ok()) return UnreadableRequest(*M::descriptor());
  return grpc::Status::OK;
}

// A request as gRPC hands it over: its decoding never fails the call, it
// only says whether `message` is the request.
template <class M>
struct Decoded {
  M message;
  bool ok = false;
};

// A server-streaming reactor that ends its call at once with `status`.
class RefusedStream final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  explicit RefusedStream(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

// A generated service whose unary methods read their requests through
// Decoded<M>. The derived class calls DecodeUnary for each of its unary
// methods in its constructor.
template <class Base>
class DecodingService : public Base {
 protected:
  // Registers `method` of `self` as the callback handler of the method
  // `name` of the service `service` (its full name); a request that does not
  // decode ends with UnreadableRequest without calling `method`.
  template <class Service, class Request, class Response>
  void DecodeUnary(std::string_view service, std::string_view name, Service* self,
                   grpc::ServerUnaryReactor* (Service::*method)(grpc::CallbackServerContext*, const Request*,
                                                                Response*)) {
    const auto* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
    GOOGLE_CHECK(descriptor != nullptr) << service;
    const auto* found = descriptor->FindMethodByName(std::string(name));
    GOOGLE_CHECK(found != nullptr && found->input_type() == Request::descriptor()) << service << "." << name;
    this->MarkMethodCallback(
        found->index(), new grpc::internal::CallbackUnaryHandler<Decoded<Request>, Response>(
                            [self, method](grpc::CallbackServerContext* context, const Decoded<Request>* request,
                                           Response* response) -> grpc::ServerUnaryReactor* {
                              if (!request->ok) {
                                grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
                                reactor->Finish(UnreadableRequest(*Request::descriptor()));
                                return reactor;
                              }
                              return (self->*method)(context, &request->message, response);
                            }));
  }
};

}  // namespace kavex::proto

namespace grpc {

template <class M>
class SerializationTraits<kavex::proto::Decoded<M>, void> {
 public:
  static Status Deserialize(ByteBuffer* buffer, kavex::proto::Decoded<M>* request) {
    request->ok = SerializationTraits<M>::Deserialize(buffer, &request->message).ok();
    return Status::OK;
  }
};

}  // namespace grpc
