// Reference-counted interfaces shared by the modules. Slot order is part of the contract:
// a module built apart from another calls these through the vtable.
#pragma once

#include <cstdint>

class IBase {
 public:
  virtual int32_t AddRef() = 0;   // returns the new count
  virtual int32_t Release() = 0;  // returns the new count; the object deletes itself at 0
 protected:
  ~IBase() = default;
};

class ITask : public IBase {
 public:
  virtual ~ITask() = default;
  virtual int32_t IsEnabled() = 0;
  virtual void SetEnabled(int32_t enabled) = 0;
  virtual void Run() = 0;
};

class IThreadPool : public IBase {
 public:
  virtual ~IThreadPool() = default;
  // urgent != 0 puts the task at the front of the queue. The pool takes its own reference.
  virtual int32_t AddTask(ITask* task, int32_t urgent) = 0;
};
