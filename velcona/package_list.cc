/*
 * Keeps relayed messages alive by a shared count and queues them per member until acknowledged.
 * Add appends at the back, TakeDueHead hands out the front once its wait is over, and Remove takes
 * an entry from wherever it stands. One lock guards a list's entries, byte total and full mark.
 */
#include "velcona/package_list.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"

using namespace velcona;

// ---- CPackage

CPackage::CPackage(uint32_t sequence, size_t room)
    : sequence_(sequence), room_(room), data_(new uint8_t[room ? room : 1]()) {
  live_.fetch_add(1);
}

CPackage::~CPackage() {
  delete[] data_;
  live_.fetch_sub(1);
}

int CPackage::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

int CPackage::Release() {
  const int left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// ---- CPackageList

bool CPackageList::Add(CPackage* package) {
  if (!package) return true;
  zplat::MutexLock hold(&mu_);
  // After one refusal even a small package is turned away until the mark is cleared. Reaching the
  // byte bound exactly is allowed: 4194000 queued bytes take 304 more, but not 305.
  if (full_ || entries_.size() >= kPackageListMaxEntries || bytes_ + package->length() > kPackageListMaxBytes) {
    full_ = true;
    return false;
  }
  package->AddRef();
  entries_.push_back(Entry{zplat::Ref<CPackage>(package)});
  // Removal subtracts length() again, so a package's length must not change while it is queued.
  bytes_ += package->length();
  return true;
}

void CPackageList::Clear() {
  std::deque<Entry> gone;
  {
    zplat::MutexLock hold(&mu_);
    gone.swap(entries_);
    bytes_ = 0;
    full_ = false;
  }
  // The references go here, outside the lock.
}

bool CPackageList::TakeFull() {
  zplat::MutexLock hold(&mu_);
  return std::exchange(full_, false);
}

bool CPackageList::Remove(uint32_t sequence) {
  if (sequence == 0) return false;
  Entry gone;
  {
    zplat::MutexLock hold(&mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.package && e.package->sequence() == sequence; });
    if (it == entries_.end()) return false;
    gone = std::move(*it);
    entries_.erase(it);
    bytes_ -= gone.package->length();
  }
  return true;
}

zplat::Ref<CPackage> CPackageList::TakeDueHead() {
  zplat::MutexLock hold(&mu_);
  if (entries_.empty()) return {};
  Entry& head = entries_.front();
  // The call that drops a spent head hands out nothing; the next package waits for another call.
  if (!head.package || head.sends >= kRepeatMaxSends) {
    Entry gone = std::move(head);
    entries_.pop_front();
    if (gone.package) bytes_ -= gone.package->length();
    return {};
  }
  const uint32_t now = zplat::GetTickCount();
  // Unsigned subtraction keeps the age right when the tick count wraps. With sends at 3, the head
  // is due after more than 1500 ms.
  if (head.sends != 0 && now - head.last_send_tick <= head.sends * kRepeatStepMs) return {};
  ++head.sends;
  head.last_send_tick = now;
  head.package->AddRef();
  return zplat::Ref<CPackage>(head.package.get());
}

size_t CPackageList::Size() {
  zplat::MutexLock hold(&mu_);
  return entries_.size();
}

std::deque<uint32_t> CPackageList::SequencesForTesting() {
  zplat::MutexLock hold(&mu_);
  std::deque<uint32_t> out;
  for (const Entry& e : entries_) out.push_back(e.package ? e.package->sequence() : 0);
  return out;
}
