// The served files by image id. The exports add tasks from the client's threads while the file
// server looks them up on its loop thread; one lock guards the map.
#pragma once

#include <map>
#include <string>

#include "kiteport/file_send_task.h"
#include "kiteport/interfaces.h"
#include "kiteport/tvinterface.h"
#include "platform/mutex.h"

class CFileSendTaskManager : public TVIntefaceWrap<IUDPFileSendTaskManager> {
 public:
  CFileSendTaskManager() = default;
  ~CFileSendTaskManager() override;

  // Each gives the new task with one reference for the caller, or null when an argument is
  // empty, memory runs out, or the id already has a task (which then stays as it was).
  IFileSendTask* AddGroupImageTask(const char* image_id, const char* group_id,
                                   const char* file_path) override;
  IFileSendTask* AddImageTask(const char* image_id, const char* file_path) override;

  // Inserts the task under id, taking a reference of the map's own; 0, or -1 when refused
  // (null argument, id already present).
  [[nodiscard]] int32_t AddTask(CFileSendTask* task, const char* id);
  // The task of id with one reference for the caller, or null.
  CFileSendTask* GetTask(const char* id);

 private:
  IFileSendTask* AddNew(const char* function, const char* image_id, const char* group_id,
                        const char* file_path, bool group);

  zplat::Mutex mu_;
  std::map<std::string, CFileSendTask*> tasks_ GUARDED_BY(mu_);  // one reference held per entry
};
