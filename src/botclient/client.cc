/*
 * Connects one player to the match server and turns its stream of snapshots into handler calls and
 * order calls. NewClient opens the channel and starts the join stream. Play then reads that stream
 * on the calling thread and hands each LISTENING snapshot to a worker, where RunTurn calls the bot
 * and sends what it answers. Reading the next snapshot cancels the token of the turn before, and
 * the new turn starts once that one has ended, so a slow handler delays later turns but never
 * overlaps them. When the read fails, Play waits for the worker, finishes the stream and returns
 * the reason.
 */
#include "botclient/client.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/format.h"
#include "botclient/config_json.h"

namespace kavex::botclient {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(3);
constexpr const char* kProtocolVersion = "0.0.1";

// The names end up in the error text of StatusError, which the tests compare. They differ from the
// enum's spelling: CANCELLED reads "Canceled", and a number outside the enum reads "Unknown".
std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

std::string StateName(GameSnapshot::State state) {
  const std::string& name = GameSnapshot::State_Name(state);
  return name.empty() ? std::to_string(static_cast<int>(state)) : name;
}

// What a caught exception holds, as text.
std::string PanicValue(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

// The turn lock. Turn tasks run one at a time on the runner's worker, in the
// order in which they were started: Start hands a task over and returns once
// the task holds the lock, that is once the task before it has ended.
class TurnRunner {
 public:
  TurnRunner() : worker_([this] { Work(); }) {}
  // Waits for the running task, if any.
  ~TurnRunner() ABSL_LOCKS_EXCLUDED(mu_) {
    {
      absl::MutexLock lock(&mu_);
      closing_ = true;
    }
    worker_.join();
  }
  TurnRunner(const TurnRunner&) = delete;
  TurnRunner& operator=(const TurnRunner&) = delete;

  void Start(std::function<void()> task) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    // There is one slot, so Start is meant for one calling thread: a second caller could overwrite
    // a task that is not yet taken.
    pending_ = std::move(task);
    const auto taken = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !pending_; };
    // Blocks until Next empties the slot, which happens only between tasks: with turn 1 still
    // running, the call for turn 2 waits here. Abseil checks the condition again when the mutex is
    // released, so no signal is needed.
    mu_.Await(absl::Condition(&taken));
  }

 private:
  // An empty function from Next ends the loop. A task must not let an exception out, because one
  // that leaves a thread's function ends the whole process; RunTurn catches what the bot throws.
  void Work() {
    while (std::function<void()> task = Next()) {
      task();  // the task holds the turn lock
    }
  }

  // The next task handed over; none once closing.
  std::function<void()> Next() ABSL_LOCKS_EXCLUDED(mu_) {
    const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return pending_ || closing_; };
    absl::MutexLock lock(&mu_, absl::Condition(&ready));
    return std::exchange(pending_, nullptr);
  }

  absl::Mutex mu_;
  std::function<void()> pending_ ABSL_GUARDED_BY(mu_);
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  // Declared last so that the mutex, the slot and the flag exist before the thread starts to use
  // them.
  std::thread worker_;
};

}  // namespace

base::Error StatusError(const grpc::Status& status) {
  return base::Error::New(
      base::Sprintf("rpc error: code = %s desc = %s", CodeName(status.error_code()), status.error_message()));
}

void to_json(nlohmann::json& j, const Config& config) {
  j = nlohmann::json{{"grpc_address", config.GRPCAddress}, {"insecure", config.Insecure}, {"token", config.Token}};
}

// A missing key sets its field to empty or false instead of keeping the old value, and a value of
// the wrong type throws. Side, number and initial position are not part of the JSON and stay as
// they are.
void from_json(const nlohmann::json& j, Config& config) {
  config.GRPCAddress = j.value("grpc_address", std::string());
  config.Insecure = j.value("insecure", false);
  config.Token = j.value("token", std::string());
}

base::Result<OrderResponse> sender::Send(const base::ContextPtr& token, uint32_t turn,
                                         const std::vector<PlayerOrder>& orders, const std::string& debug_message) {
  OrderSet set;
  set.set_turn(turn);
  set.set_debug_message(debug_message);
  for (const PlayerOrder& order : orders) *set.add_orders() = ToOrder(order);

  // The call lives as long as the token: cancelling the token cancels it.
  auto context = std::make_shared<grpc::ClientContext>();
  uint64_t subscription = 0;
  if (token) {
    if (token->IsDone()) return StatusError(grpc::Status(grpc::StatusCode::CANCELLED, token->Err().Message()));
    if (auto deadline = token->Deadline()) {
      // The token's deadline is on base::Clock and gRPC is given a system_clock time, so the time
      // left is carried over: 200 ms left becomes now plus 200 ms.
      context->set_deadline(
          std::chrono::system_clock::now() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - base::Clock::now()));
    }
    // The callback shares ownership of the context, so a cancellation that arrives as the call
    // ends still finds a live object.
    subscription = token->DoneSignal().Subscribe([context] { context->TryCancel(); });
  }
  OrderResponse response;
  const grpc::Status status = GRPCClient.SendOrders(context.get(), set, &response);
  if (subscription != 0) token->DoneSignal().Unsubscribe(subscription);
  if (!status.ok()) return StatusError(status);
  return response;
}

Client::Client(Config config, std::shared_ptr<botclient::Logger> logger)
    : Logger(logger ? std::move(logger) : DiscardLogger()), config(std::move(config)) {}

Client::~Client() {
  // Cancelling first lets the drain below come to an end; otherwise the read could wait for
  // snapshots as long as the match lasts.
  Stop();
  // A stream that was never played to its end is drained (it is cancelled
  // now) and finished before its context goes away.
  if (Stream && !streamFinished.exchange(true)) {
    GameSnapshot ignored;
    while (Stream->Read(&ignored)) {
    }
    Stream->Finish();
  }
  // The sender refers to the stub and the stream uses the context, so each goes before what it
  // depends on.
  Sender.reset();
  Stream.reset();
  streamContext.reset();
}

base::Error Client::Stop() {
  // The exchange lets one caller through, whatever its thread; later calls leave the context
  // alone. A client filled by hand has no context, and then only the flag is set.
  if (stopped.exchange(true)) return base::Error();
  if (streamContext) streamContext->TryCancel();
  return base::Error();
}

void Client::HandleConnEnd() { Stop(); }

base::Error Client::PlayAsBot(botclient::Bot& bot) {
  rawBotWrapper wrapper(Logger, config.Number, config.TeamSide, bot);
  return Play(wrapper);
}

base::Error Client::Play(RawBot& bot) {
  if (!Stream || played.exchange(true)) {
    return base::Errorf("%w: %s", ErrStreamError(), "the stream has already been played");
  }
  Logger->Debug("ready to play");
  base::CancelFunc cancelPreviousTurn = [] {};
  {
    TurnRunner turns;
    while (true) {
      // A new object for each read, because the worker may still be using the previous snapshot
      // when this one arrives.
      auto snapshot = std::make_shared<GameSnapshot>();
      const bool received = Stream->Read(snapshot.get());
      // Must come before turns.Start, which waits for the running turn: a handler that waits for
      // its token would otherwise never end. It also runs when the read failed, so the last turn
      // is told to give up. After a GET_READY the same function is called again for the same turn.
      cancelPreviousTurn();
      if (!received) break;

      auto inspector = NewGameSnapshotInspector(config.TeamSide, config.Number, snapshot);
      switch (snapshot->state()) {
        case GameSnapshot::GET_READY:
          try {
            // Runs on the reading thread, so no snapshot is read until it returns, and a cancelled
            // turn may still be running on the worker. Its token is not tied to the next snapshot.
            bot.GetReadyHandler(base::Context::Background(), inspector.ok() ? inspector->get() : nullptr);
          } catch (...) {
            const std::string value = PanicValue(std::current_exception());
            std::fprintf(stdout, "%s\n", value.c_str());
            std::fflush(stdout);
            Logger->Warnf("panic recovered: %v", value);
          }
          break;
        case GameSnapshot::LISTENING: {
          auto turn = base::Context::WithCancel(base::Context::Background());
          turns.Start([this, &bot, token = turn.first, snapshot, inspector = std::move(inspector)] {
            RunTurn(bot, token, *snapshot, inspector);
          });
          cancelPreviousTurn = std::move(turn.second);
          break;
        }
        default:
          Logger->Errorf("wrong server version? the server sent a snapshot in an expected state: '%s'",
                         StateName(snapshot->state()));
      }
    }
  }  // the last turn task has ended

  const grpc::Status status = Stream->Finish();
  // Tells the destructor not to drain and finish the stream a second time.
  streamFinished = true;
  HandleConnEnd();
  if (status.ok()) return ErrConnectionClosed();
  return base::Errorf("%w: %s", ErrStreamError(), StatusError(status));
}

void Client::RunTurn(RawBot& bot, const base::ContextPtr& token, const GameSnapshot& snapshot,
                     const base::Result<std::shared_ptr<const SnapshotInspector>>& inspector) {
  try {
    // The bot is not called for a turn without an inspector, unlike a GET_READY, where it gets
    // nullptr.
    if (!inspector.ok()) {
      Logger->Errorf("failed to create an inspector for the game snapshot: %s", inspector.error());
      return;
    }
    base::Result<TurnOrders> turnOrders = bot.TurnHandler(token, inspector->get());
    if (!turnOrders.ok()) {
      Logger->Errorf("failed to orders to the turn %d: %s", snapshot.turn(), turnOrders.error());
      return;
    }
    // Blocks the worker until the call ends, so the turn counts as running until then. If the
    // token was cancelled while the bot was computing, that shows up here as a failed send.
    base::Result<OrderResponse> response =
        Sender->Send(token, snapshot.turn(), turnOrders->orders, turnOrders->debug_message);
    if (!response.ok()) {
      Logger->Errorf("error sending orders to turn %d: %s", snapshot.turn(), response.error());
    } else if (response->code() != OrderResponse::SUCCESS) {
      Logger->Errorf("order not sent during turn %d: %s", snapshot.turn(), response->ShortDebugString());
    }
  } catch (...) {
    const std::string value = PanicValue(std::current_exception());
    std::fprintf(stdout, "%s\n", value.c_str());
    std::fflush(stdout);
    Logger->Warnf("panic recovered: %v", value);
  }
}

base::Result<std::unique_ptr<Client>> NewClient(Config config, std::shared_ptr<botclient::Logger> logger) {
  auto client = std::make_unique<Client>(config, std::move(logger));
  if (!config.Insecure) {
    return base::Error::New("grpc: no transport security set (set Insecure for a plain-text connection)");
  }
  // Channels with equal arguments share one connection inside a process; a
  // pool of its own gives this client a connection of its own.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(config.GRPCAddress, grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + kDialTimeout)) {
    return base::Context::DeadlineExceeded();
  }
  client->Logger->Debug("trying to connect to the server");

  client->grpcConn = channel;
  client->GRPCClient = Game::NewStub(channel);
  JoinRequest request;
  request.set_token(config.Token);
  request.set_protocol_version(kProtocolVersion);
  request.set_team_side(config.TeamSide);
  request.set_number(config.Number);
  if (config.InitialPosition) *request.mutable_init_position() = *config.InitialPosition;
  client->streamContext = std::make_unique<grpc::ClientContext>();
  client->Stream = client->GRPCClient->JoinATeam(client->streamContext.get(), request);

  client->Logger->Debug("connected to the game server");
  client->Sender = std::make_unique<sender>(*client->GRPCClient);
  return client;
}

}  // namespace kavex::botclient
