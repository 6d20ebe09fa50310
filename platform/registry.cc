/*
 * Turns calls on registry roots into reads and whole-file rewrites of text files below the system
 * root. Locate picks the file and key prefix, Resolve turns a path into components, and Load
 * parses the file into a Hive that lives only for that call. Changes go through RegBatch::Commit,
 * which checks all names first and then has Change lock, load, apply and save. The Apply functions
 * edit only the Hive in memory and report whether they altered it, so a failure part-way leaves
 * nothing to undo.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/file_replace.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/registry_file.h"

namespace zplat {
namespace {

using regfile::Hive;
using regfile::Key;

// Where a root is stored. Two roots can share one file, told apart by prefix alone; an empty path
// means there is no system root.
struct RootFile {
  std::string path;
  std::u16string name;                 // the root's name in the file
  std::vector<std::u16string> prefix;  // where the root's keys live in that file
};

RootFile Locate(RegRoot root) {
  const std::string sysroot = SystemRoot();
  // Without a system root there is no file: reads find nothing and changes fail.
  if (sysroot.empty()) return {};
  const std::string dir = sysroot + "/Registry/";
  switch (root) {
    case RegRoot::kCurrentUser:
      return {dir + "HKEY_CURRENT_USER.reg", u"HKEY_CURRENT_USER", {}};
    case RegRoot::kClassesRoot:
      // The path .tvq under this root becomes Software, Classes, .tvq in the local machine file,
      // so both roots share keys and lock.
      return {dir + "HKEY_LOCAL_MACHINE.reg", u"HKEY_LOCAL_MACHINE", {u"Software", u"Classes"}};
    case RegRoot::kLocalMachine:
      break;
  }
  return {dir + "HKEY_LOCAL_MACHINE.reg", u"HKEY_LOCAL_MACHINE", {}};
}

// Owns one descriptor and closes it on every exit. Copying is barred because two owners would
// close the same number twice; a negative number from a failed open is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Loads a root file; a missing file is an empty hive. The open does not block, so a FIFO in the
// file's place is refused at once instead of holding the caller until someone writes to it.
bool Load(const RootFile& file, Hive* hive) {
  Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno != ENOENT) return false;
    return regfile::Parse(nullptr, 0, file.name, hive);
  }
  // The checks and the read use the open descriptor, so when a writer renames a new file into
  // place meanwhile, this call stays on the old one and never mixes two versions.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxRegistryFileBytes)
    return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank under us: it was not replaced atomically
    got += static_cast<size_t>(n);
  }
  return regfile::Parse(bytes.data(), bytes.size(), file.name, hive);
}

// Must run under the lock that was held during Load, or another writer's change made in between
// would be lost.
bool Save(const RootFile& file, const Hive& hive) {
  const std::vector<uint8_t> bytes = regfile::Format(hive, file.name);
  return ReplaceFile(file.path, bytes.data(), bytes.size(), 0644);
}

// Runs one change of a root file under its lock; the file is rewritten only when the change
// reports kOk and says it changed something.
RegStatus Change(const RootFile& file, const std::function<RegStatus(Hive&, bool*)>& change) {
  const size_t slash = file.path.rfind('/');
  if (!MakeFolderTree(file.path.substr(0, slash))) return RegStatus::kFailed;
  // The lock has a file of its own because the data file is replaced: a lock on that would stay
  // with the old inode while the next writer locked the new one. Each call opens its own
  // descriptor, and flock belongs to that open file, so threads of one process exclude each other
  // too.
  Fd lock(::open((file.path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.get() < 0) return RegStatus::kFailed;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return RegStatus::kFailed;
  }
  Hive hive;
  // Loading must follow the lock, or the change would build on a version another writer is just
  // replacing.
  if (!Load(file, &hive)) return RegStatus::kFailed;
  bool changed = false;
  const RegStatus st = change(hive, &changed);
  if (st != RegStatus::kOk || !changed) return st;
  return Save(file, hive) ? RegStatus::kOk : RegStatus::kFailed;
  // The lock goes with the descriptor, after the rename.
}

// The components of a path inside its root file; false for a name the file cannot hold.
// *isRoot tells whether the path names the root itself, which always exists.
bool Resolve(const RootFile& file, std::u16string_view path, std::vector<std::u16string>* components,
             bool* isRoot = nullptr) {
  std::vector<std::u16string> own;
  if (!regfile::SplitPath(path, &own)) return false;
  // Taken before the prefix goes in: an empty path under kClassesRoot is a root although its
  // components are Software and Classes.
  if (isRoot) *isRoot = own.empty();
  *components = file.prefix;
  components->insert(components->end(), own.begin(), own.end());
  return true;
}

// LogicalLines cuts the file at each line feed without regard to quotes, so a name with a line
// break could not be read back.
bool ValidValueName(std::u16string_view name) {
  return name.find_first_of(u"\r\n") == std::u16string_view::npos;
}

// The result points into key.values and goes stale once a value is added or removed.
regfile::NamedValue* FindValue(Key& key, std::u16string_view name) {
  for (regfile::NamedValue& nv : key.values)
    if (regfile::SameName(nv.name, name)) return &nv;
  return nullptr;
}

// A change's key, resolved inside its root file.
struct Resolved {
  std::vector<std::u16string> components;
  bool isRoot = false;
};

// An existing key leaves *changed alone. None of the Apply functions resets it to false, since an
// earlier step of the batch may have set it.
RegStatus ApplyCreateKey(Hive& hive, const Resolved& r, bool* changed) {
  if (!hive.count(regfile::Fold(r.components))) {
    regfile::EnsureKey(hive, r.components);
    *changed = true;
  }
  return RegStatus::kOk;
}

RegStatus ApplySetValue(Hive& hive, const Resolved& r, std::u16string_view name, const RegValue& value,
                        bool* changed) {
  const auto it = hive.find(regfile::Fold(r.components));
  // A root can be missing here under kClassesRoot, when the file has no Software\Classes yet;
  // EnsureKey then adds it with its parent.
  if (it == hive.end() && !r.isRoot) return RegStatus::kNotFound;
  Key& key = it == hive.end() ? regfile::EnsureKey(hive, r.components) : it->second;
  if (regfile::NamedValue* nv = FindValue(key, name)) {
    // Setting the same type and bytes again is no change and causes no rewrite.
    if (nv->value.type == value.type && nv->value.data == value.data) return RegStatus::kOk;
    nv->value = value;
  } else {
    key.values.push_back({std::u16string(name), value});
  }
  *changed = true;
  return RegStatus::kOk;
}

RegStatus ApplyDeleteValue(Hive& hive, const Resolved& r, std::u16string_view name, bool* changed) {
  const auto it = hive.find(regfile::Fold(r.components));
  if (it == hive.end()) return RegStatus::kNotFound;
  auto& values = it->second.values;
  for (auto v = values.begin(); v != values.end(); ++v) {
    if (regfile::SameName(v->name, name)) {
      values.erase(v);
      *changed = true;
      return RegStatus::kOk;
    }
  }
  return RegStatus::kNotFound;
}

// Removes the key and its subtree as one range of the map. The separator 0x01 is lower than any
// character SplitPath admits, so subkeys follow their key without a gap. Deleting a\b takes a\b\c
// along, while the sibling a\bc lacks the second separator and stays.
RegStatus ApplyDeleteKey(Hive& hive, const Resolved& r, bool* changed) {
  const std::u16string folded = regfile::Fold(r.components);
  const std::u16string below = folded + u'\x01';
  const auto first = hive.find(folded);
  if (first == hive.end()) return RegStatus::kNotFound;
  auto last = std::next(first);
  while (last != hive.end() && last->first.compare(0, below.size(), below) == 0) ++last;
  hive.erase(first, last);
  *changed = true;
  return RegStatus::kOk;
}

}  // namespace

// Each unit gives two bytes, low byte first, and the terminator two more: "A" becomes 41 00 00 00.
std::vector<uint8_t> RegTextData(std::u16string_view text) {
  std::vector<uint8_t> data;
  data.reserve(2 * text.size() + 2);
  for (char16_t c : text) {
    data.push_back(static_cast<uint8_t>(c));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

std::string RegistryFilePath(RegRoot root) { return Locate(root).path; }

RegStatus RegKeyExists(RegRoot root, std::u16string_view path) {
  const RootFile file = Locate(root);
  std::vector<std::u16string> c;
  bool isRoot = false;
  if (!Resolve(file, path, &c, &isRoot)) return RegStatus::kInvalid;
  // Answered without reading the file, so a root exists even before its file does.
  if (isRoot) return RegStatus::kOk;
  Hive hive;
  if (!Load(file, &hive)) return RegStatus::kFailed;
  return hive.count(regfile::Fold(c)) ? RegStatus::kOk : RegStatus::kNotFound;
}

RegStatus RegGetValue(RegRoot root, std::u16string_view path, std::u16string_view name, RegValue* out) {
  const RootFile file = Locate(root);
  std::vector<std::u16string> c;
  if (!Resolve(file, path, &c) || !ValidValueName(name)) return RegStatus::kInvalid;
  Hive hive;
  if (!Load(file, &hive)) return RegStatus::kFailed;
  const auto it = hive.find(regfile::Fold(c));
  if (it == hive.end()) return RegStatus::kNotFound;
  const regfile::NamedValue* nv = FindValue(it->second, name);
  if (!nv) return RegStatus::kNotFound;
  *out = nv->value;
  return RegStatus::kOk;
}

// The single calls are batches of one step, so they share the checks, lock and rewrite of Commit.
RegStatus RegCreateKey(RegRoot root, std::u16string_view path) {
  RegBatch batch(root);
  batch.CreateKey(path);
  return batch.Commit();
}

RegStatus RegSetValue(RegRoot root, std::u16string_view path, std::u16string_view name,
                      const RegValue& value) {
  RegBatch batch(root);
  batch.SetValue(path, name, value);
  return batch.Commit();
}

RegStatus RegDeleteValue(RegRoot root, std::u16string_view path, std::u16string_view name) {
  RegBatch batch(root);
  batch.DeleteValue(path, name);
  return batch.Commit();
}

RegStatus RegDeleteKey(RegRoot root, std::u16string_view path) {
  RegBatch batch(root);
  batch.DeleteKey(path);
  return batch.Commit();
}

void RegBatch::CreateKey(std::u16string_view path) { steps_.push_back({Op::kCreateKey, std::u16string(path), {}, {}}); }

void RegBatch::SetValue(std::u16string_view path, std::u16string_view name, const RegValue& value) {
  steps_.push_back({Op::kSetValue, std::u16string(path), std::u16string(name), value});
}

void RegBatch::DeleteValue(std::u16string_view path, std::u16string_view name) {
  steps_.push_back({Op::kDeleteValue, std::u16string(path), std::u16string(name), {}});
}

void RegBatch::DeleteKey(std::u16string_view path) { steps_.push_back({Op::kDeleteKey, std::u16string(path), {}, {}}); }

RegStatus RegBatch::Commit() {
  std::vector<Step> steps;
  // Emptying the batch first covers every exit below; after a failure the steps must be collected
  // again.
  steps.swap(steps_);
  const RootFile file = Locate(root_);
  // Names are checked before the file is touched.
  std::vector<Resolved> resolved(steps.size());
  // The whole batch is checked up front, so a bad name in the last step gives kInvalid even when
  // the first step would have given kNotFound.
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    Resolved& r = resolved[i];
    bool isRoot = false;
    if (!Resolve(file, s.path, &r.components, &isRoot)) return RegStatus::kInvalid;
    if ((s.op == Op::kSetValue || s.op == Op::kDeleteValue) && !ValidValueName(s.name)) return RegStatus::kInvalid;
    if (s.op == Op::kDeleteKey && isRoot) return RegStatus::kInvalid;
    r.isRoot = isRoot;
  }
  if (steps.empty()) return RegStatus::kOk;
  return Change(file, [&](Hive& hive, bool* changed) {
    // Later steps see the effect of earlier ones, so creating a key and then setting its value
    // works. The first failure ends the loop, and Change then drops the half-changed hive.
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      const Resolved& r = resolved[i];
      RegStatus st = RegStatus::kOk;
      switch (s.op) {
        case Op::kCreateKey:
          st = ApplyCreateKey(hive, r, changed);
          break;
        case Op::kSetValue:
          st = ApplySetValue(hive, r, s.name, s.value, changed);
          break;
        case Op::kDeleteValue:
          st = ApplyDeleteValue(hive, r, s.name, changed);
          break;
        case Op::kDeleteKey:
          st = ApplyDeleteKey(hive, r, changed);
          break;
      }
      if (st != RegStatus::kOk) return st;
    }
    return RegStatus::kOk;
  });
}

}  // namespace zplat
