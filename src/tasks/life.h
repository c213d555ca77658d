// The life cycle of a task: its Start learns from Died() that it must end,
// and its Stop learns from Dying() that Start has returned.
//
// alive --Die()--> dying --Deceased()--> deceased. Both transitions happen
// once; repeating Die or Deceased changes nothing.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/signal.h"

namespace kavex::tasks {

class Process {
 public:
  virtual ~Process() = default;
  // Start calls it when it returns.
  virtual void Deceased() = 0;
  // Asks the task to end.
  virtual void Die() = 0;
  // Fires once Die has been called.
  virtual const base::Signal& Died() const = 0;
  // Fires once Deceased has been called.
  virtual const base::Signal& Dying() const = 0;
  virtual bool IsAlive() const = 0;
};

class life : public Process {
 public:
  life();
  void Deceased() override;
  void Die() override;
  const base::Signal& Died() const override;
  const base::Signal& Dying() const override;
  bool IsAlive() const override;

 private:
  base::ContextPtr running_;
  base::CancelFunc stop_;
  base::Signal stopping_;
  std::once_flag decease_once_;
};

std::unique_ptr<Process> NewProcess();

// The usual body of a task's Stop: Die, then wait for Dying or the end of
// `ctx`, whichever comes first. Always returns no error.
base::Error DefaultStopWithProcess(const base::ContextPtr& ctx, Process& process);

}  // namespace kavex::tasks
