/*
 * Maps ids to served files and hands out counted references to them. AddNew, behind both image
 * adds, checks its arguments, builds the task and inserts it; AddTask registers one built
 * elsewhere, and GetTask looks one up. Each entry holds its own reference, apart from those given
 * to callers, and stays until the manager is destroyed.
 */
#include "kiteport/file_send_task_manager.h"

#include <new>

#include "kiteport/ktp_log.h"
#include "platform/ref.h"
#include "platform/text_util.h"

namespace kiteport {

namespace {

constexpr const char kSource[] = "FileSendTaskManager";


}  // namespace

}  // namespace kiteport

using namespace kiteport;

// Gives back the map's references; a task that a caller still holds outlives the manager.
CFileSendTaskManager::~CFileSendTaskManager() {
  zplat::MutexLock lock(&mu_);
  for (auto& [id, task] : tasks_) task->Release();
  tasks_.clear();
}

int32_t CFileSendTaskManager::AddTask(CFileSendTask* task, const char* id) {
  static constexpr const char* kFn = "CFileSendTaskManager::AddTask";
  if (id == nullptr) {
    KTP_LOG(kSource, kFn, kKtpCategory, "the sid is null");
    return -1;
  }
  if (task == nullptr) {
    KTP_LOG(kSource, kFn, kKtpCategory, "the task is null");
    return -1;
  }
  zplat::MutexLock lock(&mu_);
  // On a duplicate id try_emplace leaves the present entry untouched. AddRef comes after this
  // test, so a refused task keeps its count unchanged.
  if (!tasks_.try_emplace(id, task).second) {
    KTP_LOG(kSource, kFn, kKtpCategory, "The tasi of %s is already", id);
    return -1;
  }
  task->AddRef();
  return 0;
}

CFileSendTask* CFileSendTaskManager::GetTask(const char* id) {
  if (id == nullptr) {
    KTP_LOG(kSource, "CFileSendTaskManager::GetTask", kKtpCategory, "sid is null");
    return nullptr;
  }
  zplat::MutexLock lock(&mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return nullptr;
  // The caller's reference is taken under the lock, while the map's own reference still keeps the
  // task alive.
  it->second->AddRef();
  return it->second;
}

IFileSendTask* CFileSendTaskManager::AddImageTask(const char* image_id, const char* file_path) {
  return AddNew("CFileSendTaskManager::AddImageTask", image_id, nullptr, file_path, false);
}

IFileSendTask* CFileSendTaskManager::AddGroupImageTask(const char* image_id, const char* group_id,
                                                       const char* file_path) {
  return AddNew("CFileSendTaskManager::AddGroupImageTask", image_id, group_id, file_path, true);
}

IFileSendTask* CFileSendTaskManager::AddNew(const char* function, const char* image_id,
                                            const char* group_id, const char* file_path,
                                            bool group) {
  if (zplat::Empty(image_id)) {
    KTP_LOG(kSource, function, kKtpCategory, "image_id is empty");
    return nullptr;
  }
  if (group && zplat::Empty(group_id)) {
    KTP_LOG(kSource, function, kKtpCategory, "group id is empty");
    return nullptr;
  }
  if (zplat::Empty(file_path)) {
    KTP_LOG(kSource, function, kKtpCategory, "file path is empty");
    return nullptr;
  }
  const int32_t type = group ? CFileSendTask::kGroupImageType : CFileSendTask::kImageType;
  // The existence test and the insertion happen under one hold: of two simultaneous adds of
  // one id exactly one registers its task, and the other is told it failed.
  zplat::MutexLock lock(&mu_);
  auto it = tasks_.find(image_id);
  if (it != tasks_.end()) {
    // AddTask may have stored a task of another class under this id, hence the cast. The type test
    // keeps a plain image add, whose group_id is null, from being compared with a group task.
    // Whatever the outcome, the add is refused.
    auto* existing = dynamic_cast<CImageFileSendTask*>(it->second);
    if (existing != nullptr && existing->type() == type) existing->CheckTaskInfo(image_id, group_id);
    return nullptr;
  }
  // The Ref owns the first reference, so the early returns below give it back and free the task.
  zplat::Ref<CImageFileSendTask> task(group ? new (std::nothrow) CImageFileSendTask(file_path, image_id, group_id)
                                           : new (std::nothrow) CImageFileSendTask(file_path, image_id));
  if (!task) return nullptr;
  try {
    // The map stores a bare pointer, which does not count as a reference until AddRef below. If
    // the insertion throws, no entry remains and the Ref drops the task.
    tasks_.emplace(image_id, task.get());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  task->AddRef();  // the map's reference; the caller keeps the first
  // detach passes the first reference to the caller without releasing it, so the task leaves here
  // with two: the map's and the caller's.
  return task.detach();
}
