/*
 * Streams a record file into text, one event at a time, through a single buffer that is written
 * out in blocks of about 64 KiB. Export owns a line counter that a reader placed beneath the
 * record reader advances, which is how CSV rows and error messages learn their line. CSV rows are
 * put together here, while JSON lines come from frontend::createFrame, which is also handed the
 * flag it returned for the event before.
 */
#include "exporter/exporter.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "base/format.h"
#include "frontend/frames.h"
#include "recorder/files.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"

namespace kavex::exporter {

namespace {

constexpr size_t kFlushAt = size_t{1} << 16;

// A file reader that counts the lines it has handed out: the number of the
// line a failure is about.
class CountingReader : public recorder::FileReader {
 public:
  CountingReader(std::unique_ptr<recorder::FileReader> inner, uint64_t& count)
      : inner_(std::move(inner)), count_(count) {}
  base::Error Close(const base::ContextPtr& ctx) override { return inner_->Close(ctx); }
  base::Result<std::string> ReadLine() override {
    // Counted before the read, so that a line that fails is included: with a damaged fifth line
    // the error says 5, not 4.
    count_++;
    return inner_->ReadLine();
  }

 private:
  const std::unique_ptr<recorder::FileReader> inner_;
  // Belongs to the caller and must outlive this reader; in Export the counter is declared ahead of
  // the reader.
  uint64_t& count_;
};

void PutNumber(std::string& out, double v) {
  char buf[32];
  // Writes the shortest digits that read back as the same double, independent of the locale and
  // without a terminating null: 12.5 stays 12.5 and 100.0 becomes 100.
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void PutNumber(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void PutNumber(std::string& out, int32_t v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// An enumeration value by its name, or its number when it has none.
template <typename Enum>
void PutName(std::string& out, const std::string& name, Enum value) {
  if (name.empty()) {
    PutNumber(out, static_cast<int32_t>(value));
  } else {
    out += name;
  }
}

void PutMotion(std::string& out, const Point& position, const Velocity& velocity) {
  PutNumber(out, position.x());
  out += ',';
  PutNumber(out, position.y());
  out += ',';
  PutNumber(out, velocity.speed());
  out += ',';
  PutNumber(out, velocity.direction().x());
  out += ',';
  PutNumber(out, velocity.direction().y());
  out += ',';
}

void AppendCsv(std::string& out, uint64_t line, const GameEvent& event) {
  const GameSnapshot& s = event.game_snapshot();
  std::string prefix;
  PutNumber(prefix, line);
  prefix += ',';
  // The widening picks an overload: a 32-bit unsigned value would convert equally well to double,
  // uint64_t or int32_t, and the call would not compile.
  PutNumber(prefix, uint64_t{s.turn()});
  prefix += ',';
  PutName(prefix, GameSnapshot::State_Name(s.state()), s.state());
  prefix += ',';
  const Ball& ball = s.ball();
  for (const Team* team : {&s.home_team(), &s.away_team()}) {
    for (const Player& p : team->players()) {
      out += prefix;
      out += "player,";
      PutName(out, Team::Side_Name(p.team_side()), p.team_side());
      out += ',';
      PutNumber(out, uint64_t{p.number()});
      out += ',';
      PutMotion(out, p.position(), p.velocity());
      // has_holder comes first because an absent holder reads as side HOME, number 0, and would
      // match a home player without a number.
      const bool holds =
          ball.has_holder() && ball.holder().team_side() == p.team_side() && ball.holder().number() == p.number();
      out += holds ? "true," : "false,";
      PutNumber(out, uint64_t{team->score()});
      out += '\n';
    }
  }
  out += prefix;
  out += "ball,";
  if (ball.has_holder()) {
    PutName(out, Team::Side_Name(ball.holder().team_side()), ball.holder().team_side());
    out += ',';
    PutNumber(out, uint64_t{ball.holder().number()});
    out += ',';
  } else {
    out += ",,";
  }
  PutMotion(out, ball.position(), ball.velocity());
  // The trailing comma leaves the score column empty, so the row keeps its 13 columns.
  out += ball.has_holder() ? "true," : "false,";
  out += '\n';
}

base::Error Write(std::string& buffer, std::FILE* out) {
  if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) {
    return base::Errorf("could not write the export: %s", std::strerror(errno));
  }
  buffer.clear();
  return {};
}

}  // namespace

base::Result<Format> ParseFormat(std::string_view name) {
  if (name == "jsonl") return Format::kJsonl;
  if (name == "csv") return Format::kCsv;
  return base::Errorf("unknown export format %q (jsonl or csv)", std::string(name));
}

std::string_view CsvHeader() {
  return "line,turn,state,object,side,number,x,y,velocity,direction_x,direction_y,holder,score\n";
}

base::Result<uint64_t> Export(const std::string& path, Format format, std::FILE* out) {
  auto file = recorder::NewLocalFileReader(path);
  if (!file.ok()) return file.error();
  uint64_t lines = 0;
  auto reader = recorder::NewKavexGameRecordReader(std::make_unique<CountingReader>(std::move(file).value(), lines));
  if (!reader.ok()) return base::Errorf("line %d: %w", lines, reader.error());
  const GameSetup& setup = (*reader)->GetGameSetup();

  std::string buffer;
  // An event is added whole before the size is checked, so the buffer can pass kFlushAt by up to
  // one event; the second half leaves room for that.
  buffer.reserve(kFlushAt * 2);
  if (format == Format::kCsv) buffer += CsvHeader();
  uint64_t events = 0;
  bool debug = false;
  for (;;) {
    auto event = (*reader)->ReadNextEvent();
    if (!event.ok()) {
      if (base::Is(event.error(), recorder::ErrEOF())) break;
      // Events before the bad line reach the output first; should that write fail, its error is
      // returned instead of the line's.
      if (base::Error err = Write(buffer, out)) return err;
      return base::Errorf("line %d: %w", lines, event.error());
    }
    if (format == Format::kCsv) {
      AppendCsv(buffer, lines, *event);
    } else {
      // The event is moved away here and must not be read afterwards.
      auto frame = frontend::createFrame(std::make_shared<const GameEvent>(std::move(event).value()), setup, debug);
      if (!frame.ok()) {
        if (base::Error err = Write(buffer, out)) return err;
        return base::Errorf("line %d: %w", lines, frame.error());
      }
      debug = frame->second;
      buffer += *frame->first->Data;
      buffer += '\n';
    }
    events++;
    if (buffer.size() >= kFlushAt) {
      if (base::Error err = Write(buffer, out)) return err;
    }
  }
  // Writes what stayed below the threshold; for a CSV without events that is just the header.
  if (base::Error err = Write(buffer, out)) return err;
  (void)(*reader)->Close(base::Context::Background());
  return events;
}

}  // namespace kavex::exporter
