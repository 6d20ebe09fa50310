// Test doubles for drop targets: a data object with fixed contents, a window that records every
// WM_EMDROPTARGET it gets and answers from a table, and a drag-image service that records its
// calls into the same journal, so the order of both can be checked.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "facette/drop_target.h"
#include "platform/dnd/drop_target.h"
#include "platform/window.h"

namespace facette_test {

class FakeData final : public zplat::DataObject {
 public:
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }  // lives on the test's stack
  std::vector<std::string> Formats() override { return {zplat::kFormatUriList}; }
  bool GetData(const std::string& format, std::string* bytes) override {
    if (format != zplat::kFormatUriList) return false;
    *bytes = "file:///tmp/a%20b.txt\r\nfile:///tmp/c.png\r\n";
    return true;
  }
  int32_t refs() const { return refs_; }

 private:
  std::atomic<int32_t> refs_{1};
};

// One line of the journal: "msg" lines come from windows, "img" lines from the drag-image service.
struct Entry {
  std::string what;  // "msg" or "img:DragEnter" ...
  zplat::Hwnd to = 0;
  uintptr_t event = 0;
  EMDropTargetInfo info{};
  int32_t data_refs = 0;  // the fake's count while the receiver ran
  zplat::Point pt;
  uint32_t effect = 0;
};

struct Journal {
  std::vector<Entry> entries;
  FakeData* data = nullptr;
  std::vector<uintptr_t> Events(zplat::Hwnd to) const {
    std::vector<uintptr_t> v;
    for (const Entry& e : entries) {
      if (e.what == "msg" && e.to == to) v.push_back(e.event);
    }
    return v;
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> v;
    for (const Entry& e : entries) v.push_back(e.what == "msg" ? "msg" + std::to_string(e.event) : e.what);
    return v;
  }
};

// A window that records WM_EMDROPTARGET and answers with answers[event] (0 when missing).
inline zplat::Hwnd RecordingWindow(Journal* journal, std::map<uintptr_t, intptr_t> answers = {}) {
  return zplat::CreateWindow(
      [journal, answers](zplat::Hwnd self, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg != WM_EMDROPTARGET) return 0;
        Entry e;
        e.what = "msg";
        e.to = self;
        e.event = w;
        e.info = *reinterpret_cast<const EMDropTargetInfo*>(l);
        e.data_refs = journal->data ? journal->data->refs() : 0;
        journal->entries.push_back(e);
        auto it = answers.find(w);
        return it == answers.end() ? 0 : it->second;
      });
}

class RecordingHelper final : public zplat::DropTargetHelper {
 public:
  explicit RecordingHelper(Journal* journal) : journal_(journal) {}
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    const int32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  void DragEnter(zplat::Hwnd target, zplat::DataObject* data, zplat::Point pt, uint32_t effect) override {
    Note("img:DragEnter", target, data, pt, effect);
  }
  void DragOver(zplat::Point pt, uint32_t effect) override { Note("img:DragOver", 0, nullptr, pt, effect); }
  void Drop(zplat::DataObject* data, zplat::Point pt, uint32_t effect) override {
    Note("img:Drop", 0, data, pt, effect);
  }
  void DragLeave() override { Note("img:DragLeave", 0, nullptr, {}, 0); }

 private:
  void Note(const char* what, zplat::Hwnd to, zplat::DataObject* data, zplat::Point pt, uint32_t effect) {
    Entry e;
    e.what = what;
    e.to = to;
    e.info.pDataObject = data;
    e.pt = pt;
    e.effect = effect;
    journal_->entries.push_back(e);
  }
  Journal* journal_;
  std::atomic<int32_t> refs_{1};
};

}  // namespace facette_test
