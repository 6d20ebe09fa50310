// The analytics cache: records (topic, UTF-16 content, stamp) in an SQLite file below the system
// root. One connection per process, serialised by a mutex; WAL and a busy timeout let several
// processes share the file. Every value goes through bound parameters.
//
// Reads hand records to the reading process: each read marks its records with the process's
// claim, and other processes skip claimed records until the list is released (which lifts the
// claim), the claiming process is gone, or the claim expires. A claim names its process by
// process id and start time, so a claim of a process that died is free again at once and a
// new process that got the same id does not inherit it. So two processes that upload from one
// cache never send the same record twice.
//
// The cache is bounded: records older than the age limit go, and beyond the row or byte cap
// the oldest action records go first, then the oldest of any topic; a record over the record
// cap is not stored (a cut record would be broken JSON). A file that is not a sound database
// is moved aside and a new one made. Each of these leaves one log record. The file is readable
// by its owner only.
#include "tablevane.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/paths.h"
#include "tracelet.h"

#define TBLV_LOG(function, ...) \
  LOGA_AddLogRecord("Tablevane", "tablevane", __LINE__, function, 0, "client_debug", 0, __VA_ARGS__)

namespace {

// A claim older than this is free even when its process seems alive (its id may have been
// reused across a reboot); it is longer than the longest transfer an uploader may spend on one
// body (30-minute socket time-outs).
constexpr int64_t kClaimLeaseSeconds = 35 * 60;
// Bounds of the cache. A client makes a few hundred records a day of some hundred bytes each, so
// these hold weeks of records that could not be sent; a record older than a month is of no use.
constexpr int64_t kMaxRows = 10000;
constexpr int64_t kMaxBytes = 16 << 20;
constexpr int64_t kMaxAgeSeconds = 30 * 24 * 3600;
// The largest record kept (UTF-16 bytes of topic and content): room for a diagnostic text as
// large as an upload cycle carries, a quarter of the byte cap.
constexpr int64_t kMaxRecordBytes = 4 << 20;
static_assert(kMaxRecordBytes < kMaxBytes);
// How long a statement waits for another process's write lock before it fails.
constexpr int kBusyTimeoutMs = 10000;
// Upper bound on how many records one read may hand out.
constexpr int32_t kMaxReadCount = 1000;
// How many records the any-topic read hands out: its reader sends only the first, so one claim
// (and no claims to lift once it is sent). The read passes over records without content, which
// can never be sent.
constexpr int32_t kReadOnceCount = 1;

int64_t NowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

const char16_t* NonNull(const char16_t* s) { return s ? s : u""; }

// A number as decimal text (printf, so that no template of the standard library becomes an
// export of this library).
std::string Decimal(long long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", v);
  return buf;
}

struct Limits {
  int64_t rows = kMaxRows;
  int64_t bytes = kMaxBytes;
  int64_t age = kMaxAgeSeconds;
  int64_t record = kMaxRecordBytes;
};

// The start time of a process (clock ticks since boot, field 22 of /proc/PID/stat); 0 when it
// does not exist.
unsigned long long StartTimeOf(long pid) {
  std::ifstream in("/proc/" + Decimal(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

// claim_gone(owner): 1 when the claim's process ("pid:start") no longer runs. A claim that does
// not have that form is left to the lease.
void ClaimGone(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* owner = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  long pid = 0;
  unsigned long long start = 0;
  int used = 0;
  if (!owner || std::sscanf(owner, "%ld:%llu%n", &pid, &start, &used) != 2 || owner[used] != 0 || pid <= 0) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  sqlite3_result_int(ctx, StartTimeOf(pid) != start ? 1 : 0);
}

bool Damaged(int rc) {
  rc &= 0xFF;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

template <typename Iface>
class RefCounted : public Iface {
 public:
  int32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() override {
    const int32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<int32_t> refs_{1};
};

class CacheInfo final : public RefCounted<IDBQuantia_CacheInfo> {
 public:
  CacheInfo() = default;
  CacheInfo(int64_t id, int64_t stamp, std::u16string topic, std::u16string content)
      : id_(id), stamp_(stamp), topic_(std::move(topic)), content_(std::move(content)) {}
  int64_t GetId() override { return id_; }
  int64_t GetStamp() override { return stamp_; }
  void SetTopic(const char16_t* topic) override { topic_ = NonNull(topic); }
  const char16_t* GetTopic() override { return topic_.c_str(); }
  void SetContent(const char16_t* content) override { content_ = NonNull(content); }
  const char16_t* GetContent() override { return content_.c_str(); }
  // Set once a remove call has deleted the record: its list holds no claim on it any more.
  void MarkRemoved() { removed_.store(true, std::memory_order_relaxed); }
  bool Removed() const { return removed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> removed_{false};
  int64_t id_ = 0;
  int64_t stamp_ = 0;
  std::u16string topic_;
  std::u16string content_;
};

class Writer final : public RefCounted<IDBInQuantia_WriteQuantiaInfo> {
 public:
  void SetStamp(int64_t stamp) override { stamp_ = stamp; }
  int64_t GetStamp() override { return stamp_; }
  void SetItems(const CIPtrArrayBase* items) override { items_ = items; }
  const CIPtrArrayBase* items() const { return items_; }

 private:
  int64_t stamp_ = 0;
  const CIPtrArrayBase* items_ = nullptr;
};

class WriteResult final : public RefCounted<IDBOutQuantia_WriteResult> {
 public:
  explicit WriteResult(int32_t n) : n_(n) {}
  int32_t GetStoredCount() override { return n_; }

 private:
  int32_t n_;
};

class Reader final : public RefCounted<IDBInQuantia_ReadQuantiaInfo> {
 public:
  void SetTopic(const char16_t* topic) override { topic_ = NonNull(topic); }
  const char16_t* GetTopic() override { return topic_.c_str(); }
  void SetCount(int32_t count) override { count_ = count; }
  const std::u16string& topic() const { return topic_; }
  int32_t count() const { return count_; }

 private:
  std::u16string topic_;
  int32_t count_ = 0;
};

class RecordList final : public CacheRecordList {
 public:
  explicit RecordList(std::vector<IDBQuantia_CacheInfo*> items) : items_(std::move(items)) {
    m_items = items_.data();
    m_count = static_cast<int32_t>(items_.size());
    m_release = &RecordList::ReleaseList;
  }
  ~RecordList() override {
    for (auto* item : items_) item->Release();
  }

 private:
  static void ReleaseList(CacheRecordList* list);
  std::vector<IDBQuantia_CacheInfo*> items_;
};

// --- the one connection ---------------------------------------------------------------------

class Store {
 public:
  static Store& Get() {
    static Store* store = new Store;  // lives to process exit; lists may be released late
    return *store;
  }

  zplat::Mutex& mu() ZV_THREAD_ANNOTATION(lock_returned(mu_)) { return mu_; }
  const std::string& claimOwner() const { return owner_; }

  // Opens the file of the current system root (again when the root changed).
  sqlite3* Db() REQUIRES(mu_) {
    const std::string path = CachePath();
    if (db_ && path == path_) return db_;
    Close();
    if (!MakeDirs(path.substr(0, path.rfind('/')))) return nullptr;
    for (int tries = 0; tries < 2; ++tries) {
      int rc = SQLITE_OK;
      if (sqlite3* db = Open(path, &rc)) {
        db_ = db;
        path_ = path;
        return db_;
      }
      if (!Damaged(rc)) return nullptr;
      MoveAside(path);
    }
    return nullptr;
  }

  // After a failed statement: a damaged file is moved aside (the next Db() makes a new one).
  // true when that happened.
  bool CheckDamage() REQUIRES(mu_) {
    if (!db_ || !Damaged(sqlite3_errcode(db_))) return false;
    const std::string path = path_;
    Close();
    MoveAside(path);
    return true;
  }

  Limits& limits() REQUIRES(mu_) { return limits_; }

  // Whether the last read of this kind (of a topic; of any topic for null) handed out records.
  bool FoundLastTime(const std::u16string* topic) REQUIRES(mu_) {
    if (!topic) return any_found_;
    return std::find(topics_found_.begin(), topics_found_.end(), *topic) != topics_found_.end();
  }
  void NoteFound(const std::u16string* topic, bool found) REQUIRES(mu_) {
    if (!topic) {
      any_found_ = found;
      return;
    }
    const auto it = std::find(topics_found_.begin(), topics_found_.end(), *topic);
    if (found && it == topics_found_.end()) {
      topics_found_.push_back(*topic);
    } else if (!found && it != topics_found_.end()) {
      topics_found_.erase(it);
    }
  }

  // A prepared statement of the open connection: one kept from an earlier use when there is
  // one, so that each is compiled once per connection; null when it cannot be prepared. The
  // statements are known by the address of their text, which is a constant of this file.
  sqlite3_stmt* Borrow(const char* sql) REQUIRES(mu_) {
    if (!db_) return nullptr;
    if (auto it = idle_.find(sql); it != idle_.end() && it->second) {
      return std::exchange(it->second, nullptr);
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return nullptr;
    }
    return st;
  }
  // Takes a borrowed statement back, reset; one of a connection closed meanwhile, or a second
  // copy of the same text, is finalised.
  void GiveBack(const char* sql, sqlite3_stmt* st) REQUIRES(mu_) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (db_ && sqlite3_db_handle(st) == db_) {
      const auto [it, added] = idle_.emplace(sql, st);
      if (added) return;
      if (!it->second) {
        it->second = st;
        return;
      }
    }
    sqlite3_finalize(st);
  }

  // Empty when the system root is unknown; Db() then fails.
  static std::string CachePath() { return zplat::AppDataPath("Zerivud/Tablevane/quantia.db"); }

 private:
  Store() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%ld:%llu", static_cast<long>(getpid()), StartTimeOf(getpid()));
    owner_ = buf;
  }

  static void MoveAside(const std::string& path) {
    const std::string aside = path + ".damaged-" + Decimal(NowSeconds());
    const bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
    // The journal files belong to the damaged file.
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    if (moved) {
      TBLV_LOG("Store::MoveAside", "Tablevane: damaged cache moved aside to %s, a new one is made",
               aside.c_str());
    } else {
      ::unlink(path.c_str());
      TBLV_LOG("Store::MoveAside", "Tablevane: damaged cache removed, a new one is made");
    }
  }

  static sqlite3* Open(const std::string& path, int* rc) {
    // Made (or kept) readable by its owner only before SQLite writes anything into it; the
    // journal files take the same mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    const bool modeOk = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!modeOk) return nullptr;
    sqlite3* db = nullptr;
    *rc = sqlite3_open_v2(path.c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (*rc != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The content is UTF-16, so the file keeps texts as UTF-16 (this only applies to a new file).
    static const char kSchema[] =
        "PRAGMA encoding = 'UTF-16le';"
        "PRAGMA journal_mode = WAL;"
        "PRAGMA synchronous = NORMAL;"
        "CREATE TABLE IF NOT EXISTS quantia_cache ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " topic TEXT NOT NULL,"
        " content TEXT NOT NULL,"
        " stamp INTEGER NOT NULL,"
        " claim_owner TEXT,"
        " claim_time INTEGER,"
        " added INTEGER NOT NULL DEFAULT 0,"
        " bytes INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX IF NOT EXISTS quantia_cache_topic ON quantia_cache(topic, id);";
    *rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (*rc == SQLITE_OK) *rc = Upgrade(db);
    if (*rc == SQLITE_OK) {
      *rc = sqlite3_create_function_v2(db, "claim_gone", 1, SQLITE_UTF8, nullptr, &ClaimGone, nullptr,
                                       nullptr, nullptr);
    }
    if (*rc != SQLITE_OK) {
      *rc = sqlite3_extended_errcode(db) ? sqlite3_extended_errcode(db) : *rc;
      sqlite3_close(db);
      return nullptr;
    }
    return db;
  }

  // A file of an earlier version lacks the columns of the bounds; its records count as added now.
  static int Upgrade(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT added FROM quantia_cache LIMIT 0", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_finalize(st);
      return SQLITE_OK;
    }
    sqlite3_finalize(st);
    const std::string sql =
        "ALTER TABLE quantia_cache ADD COLUMN added INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE quantia_cache ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0;"
        "UPDATE quantia_cache SET added = " +
        Decimal(NowSeconds()) + ", bytes = 2 * (length(topic) + length(content));";
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }

  void Close() REQUIRES(mu_) {
    for (auto& [sql, st] : idle_) sqlite3_finalize(st);  // null for one still borrowed
    idle_.clear();
    if (db_) sqlite3_close_v2(db_);  // statements still borrowed end it later
    db_ = nullptr;
    path_.clear();
  }

  static bool MakeDirs(const std::string& dir) {
    if (dir.empty()) return false;
    for (size_t pos = 1;; ++pos) {
      pos = dir.find('/', pos);
      const std::string part = dir.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
      if (pos == std::string::npos) return true;
    }
  }

  zplat::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  // Prepared statements by their text; null while the statement is borrowed.
  std::unordered_map<const char*, sqlite3_stmt*> idle_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  std::string owner_;
  Limits limits_ GUARDED_BY(mu_);
  bool any_found_ GUARDED_BY(mu_) = false;
  std::vector<std::u16string> topics_found_ GUARDED_BY(mu_);
};

// A prepared statement of the store's connection, borrowed for one scope under the store's
// lock and given back reset.
class Stmt {
 public:
  Stmt(Store& store, const char* sql) REQUIRES(store.mu()) : store_(store), sql_(sql), st_(store.Borrow(sql)) {}
  ~Stmt() {
    store_.mu().AssertHeld();  // every statement lives inside the lock's scope
    if (st_) store_.GiveBack(sql_, st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return st_ != nullptr; }
  sqlite3_stmt* get() { return st_; }
  bool Text16(int i, const std::u16string& s) {
    return sqlite3_bind_text16(st_, i, s.data(), static_cast<int>(s.size() * sizeof(char16_t)),
                               SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool Text(int i, const std::string& s) {
    return sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool Int64(int i, int64_t v) { return sqlite3_bind_int64(st_, i, v) == SQLITE_OK; }
  // Steps a statement that returns one row and reads its integer columns.
  bool Row(int64_t* a, int64_t* b) {
    const bool ok = sqlite3_step(st_) == SQLITE_ROW;
    if (ok) {
      *a = sqlite3_column_int64(st_, 0);
      *b = sqlite3_column_int64(st_, 1);
    }
    sqlite3_reset(st_);
    return ok;
  }
  // Runs a statement that returns no rows and resets it for the next use.
  bool Run() {
    const int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return rc == SQLITE_DONE;
  }

 private:
  Store& store_;
  const char* sql_;
  sqlite3_stmt* st_;
};

// BEGIN IMMEDIATE takes the write lock up front, so a transaction never fails half way on a
// lock that another process holds; anything not committed is rolled back. Its statements are
// kept prepared like the others.
class Transaction {
 public:
  explicit Transaction(Store& store) REQUIRES(store.mu()) : store_(store) { ok_ = Exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (ok_ && !done_) Exec("ROLLBACK");
  }
  bool ok() const { return ok_; }
  bool Commit() {
    done_ = true;
    if (Exec("COMMIT")) return true;
    Exec("ROLLBACK");
    return false;
  }

 private:
  bool Exec(const char* sql) {
    store_.mu().AssertHeld();  // a transaction lives inside the lock's scope
    Stmt st(store_, sql);
    return st && st.Run();
  }

  Store& store_;
  bool ok_ = false;
  bool done_ = false;
};

std::u16string Column16(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const char16_t*>(sqlite3_column_text16(st, col));
  const int bytes = sqlite3_column_bytes16(st, col);
  return p ? std::u16string(p, static_cast<size_t>(bytes) / sizeof(char16_t)) : std::u16string();
}

// Reads and claims up to count records; topic null means any topic.
int32_t ReadAndClaim(const std::u16string* topic, int32_t count, CacheRecordList** out) {
  if (!out) return -1;
  *out = nullptr;
  if (count <= 0) return 0;
  if (count > kMaxReadCount) count = kMaxReadCount;
  Store& store = Store::Get();
  std::vector<IDBQuantia_CacheInfo*> items;
  {
    zplat::MutexLock lk(&store.mu());
    sqlite3* db = store.Db();
    if (!db) return -1;
    const int64_t now = NowSeconds();
    // Most reads find nothing; they need no write lock to learn that. A read right after one of
    // its kind that found records (an upload going through the cache) goes straight to the lock.
    const bool ask = !store.FoundLastTime(topic);
    store.NoteFound(topic, false);
    if (ask) {
      Stmt any(
          store, topic
                  ? "SELECT 1 FROM quantia_cache WHERE topic = ?1 AND"
                    " (claim_owner IS NULL OR claim_owner = ?2 OR claim_time < ?3 OR claim_gone(claim_owner))"
                    " LIMIT 1"
                  : "SELECT 1 FROM quantia_cache WHERE content <> '' AND"
                    " (claim_owner IS NULL OR claim_owner = ?2 OR claim_time < ?3 OR claim_gone(claim_owner))"
                    " LIMIT 1");
      if (!any || (topic && !any.Text16(1, *topic)) || !any.Text(2, store.claimOwner()) ||
          !any.Int64(3, now - kClaimLeaseSeconds)) {
        return -1;
      }
      const int rc = sqlite3_step(any.get());
      if (rc == SQLITE_DONE) return 0;
      if (rc != SQLITE_ROW) {
        store.CheckDamage();
        return -1;
      }
    }
    // Without the question first, the transaction is what finds a damaged file.
    Transaction tx(store);
    if (!tx.ok()) {
      if (!ask) store.CheckDamage();
      return -1;
    }
    Stmt sel(
        store, topic ? "SELECT id, topic, content, stamp FROM quantia_cache WHERE topic = ?1 AND"
                    " (claim_owner IS NULL OR claim_owner = ?2 OR claim_time < ?3 OR claim_gone(claim_owner))"
                    " ORDER BY id LIMIT ?4"
                  : "SELECT id, topic, content, stamp FROM quantia_cache WHERE content <> '' AND"
                    " (claim_owner IS NULL OR claim_owner = ?2 OR claim_time < ?3 OR claim_gone(claim_owner))"
                    " ORDER BY id LIMIT ?4");
    Stmt claim(store, "UPDATE quantia_cache SET claim_owner = ?1, claim_time = ?2 WHERE id = ?3");
    if (!sel || !claim) return -1;
    if ((topic && !sel.Text16(1, *topic)) || !sel.Text(2, store.claimOwner()) ||
        !sel.Int64(3, now - kClaimLeaseSeconds) || !sel.Int64(4, count)) {
      return -1;
    }
    int rc;
    while ((rc = sqlite3_step(sel.get())) == SQLITE_ROW) {
      auto* info = new (std::nothrow) CacheInfo(sqlite3_column_int64(sel.get(), 0),
                                                sqlite3_column_int64(sel.get(), 3),
                                                Column16(sel.get(), 1), Column16(sel.get(), 2));
      if (!info) break;
      items.push_back(info);
    }
    bool ok = rc == SQLITE_DONE;
    for (auto* item : items) {
      if (!ok) break;
      ok = claim.Text(1, store.claimOwner()) && claim.Int64(2, now) && claim.Int64(3, item->GetId()) &&
           claim.Run();
    }
    if (!ok || !tx.Commit()) {
      for (auto* item : items) item->Release();
      if (!ask) store.CheckDamage();
      return -1;
    }
    store.NoteFound(topic, !items.empty());
  }
  if (items.empty()) return 0;
  auto* list = new (std::nothrow) RecordList(std::move(items));
  if (!list) return -1;  // the claims lapse with the lease
  *out = list;
  return 0;
}

void RecordList::ReleaseList(CacheRecordList* list) {
  auto* self = static_cast<RecordList*>(list);
  // Lift this process's claim on records that are still cached, so that they can be read again.
  // Records that a remove call deleted need nothing; when that was all of them (a list whose
  // records were all sent), no write is made.
  std::vector<int64_t> held;
  for (auto* item : self->items_) {
    if (!static_cast<CacheInfo*>(item)->Removed()) held.push_back(item->GetId());
  }
  Store& store = Store::Get();
  if (!held.empty()) {
    zplat::MutexLock lk(&store.mu());
    if (store.Db()) {
      Transaction tx(store);
      Stmt lift(store, "UPDATE quantia_cache SET claim_owner = NULL, claim_time = NULL"
                    " WHERE id = ?1 AND claim_owner = ?2");
      if (tx.ok() && lift) {
        for (const int64_t id : held) {
          if (!lift.Int64(1, id) || !lift.Text(2, store.claimOwner()) || !lift.Run()) break;
        }
        tx.Commit();
      }
    }
  }
  delete self;
}

}  // namespace

int32_t DB_GetInstanceQuantia(const char16_t* name, void** out) {
  if (!name || !out) return -1;
  const std::u16string_view n(name);
  void* obj = nullptr;
  if (n == u"IDBQuantia_CacheInfo") {
    obj = static_cast<IDBQuantia_CacheInfo*>(new (std::nothrow) CacheInfo);
  } else if (n == u"IDBInQuantia_WriteQuantiaInfo") {
    obj = static_cast<IDBInQuantia_WriteQuantiaInfo*>(new (std::nothrow) Writer);
  } else if (n == u"IDBInQuantia_ReadQuantiaInfo") {
    obj = static_cast<IDBInQuantia_ReadQuantiaInfo*>(new (std::nothrow) Reader);
  }
  if (!obj) return -1;
  *out = obj;
  return 0;
}

namespace {

// Applies the bounds after a write, in its transaction: records past the age limit, then, over
// the row or byte cap, the oldest action records and after them the oldest of any topic. The
// number of records removed, or -1 on failure.
[[nodiscard]] int64_t Evict(Store& store, sqlite3* db, const Limits& limits, int64_t now, int64_t* aged)
    REQUIRES(store.mu()) {
  Stmt old(store, "DELETE FROM quantia_cache WHERE added < ?1");
  if (!old || !old.Int64(1, now - limits.age) || !old.Run()) return -1;
  *aged = sqlite3_changes(db);
  Stmt totals(store, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM quantia_cache");
  int64_t rows = 0, bytes = 0;
  if (!totals || !totals.Row(&rows, &bytes)) return -1;
  if (rows <= limits.rows && bytes <= limits.bytes) return *aged;
  Stmt oldest(store, "SELECT id, bytes FROM quantia_cache ORDER BY topic <> 'pc.action', id");
  Stmt del(store, "DELETE FROM quantia_cache WHERE id = ?1");
  if (!oldest || !del) return -1;
  std::vector<int64_t> ids;
  while ((rows > limits.rows || bytes > limits.bytes) && sqlite3_step(oldest.get()) == SQLITE_ROW) {
    ids.push_back(sqlite3_column_int64(oldest.get(), 0));
    bytes -= sqlite3_column_int64(oldest.get(), 1);
    --rows;
  }
  sqlite3_reset(oldest.get());
  for (const int64_t id : ids) {
    if (!del.Int64(1, id) || !del.Run()) return -1;
  }
  return *aged + static_cast<int64_t>(ids.size());
}

// Stores the items; -1 on failure (nothing stored), else the number stored.
[[nodiscard]] int32_t StoreItems(Store& store, const CIPtrArrayBase* items, int64_t stamp)
    REQUIRES(store.mu()) {
  sqlite3* db = store.Db();
  if (!db) return -1;
  const Limits& limits = store.limits();
  const int64_t now = NowSeconds();
  Transaction tx(store);
  Stmt ins(store, "INSERT INTO quantia_cache (topic, content, stamp, added, bytes) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!tx.ok() || !ins) return -1;
  int32_t stored = 0;
  for (int32_t i = 0; i < items->m_count; ++i) {
    auto* item = static_cast<IDBQuantia_CacheInfo*>(items->m_block[i]);
    if (!item) continue;
    const std::u16string topic = item->GetTopic();
    const std::u16string_view content = item->GetContent();
    const int64_t bytes = static_cast<int64_t>(2 * (topic.size() + content.size()));
    if (bytes > limits.record) {
      TBLV_LOG("DB_Sync_Quantia_WriteQuantiaInfo",
               "Tablevane: a record of %lld bytes is over the limit of %lld, not cached",
               static_cast<long long>(bytes), static_cast<long long>(limits.record));
      continue;
    }
    if (!ins.Text16(1, topic) || !ins.Text16(2, std::u16string(content)) || !ins.Int64(3, stamp) ||
        !ins.Int64(4, now) || !ins.Int64(5, bytes) || !ins.Run()) {
      return -1;
    }
    ++stored;
  }
  int64_t aged = 0;
  const int64_t evicted = stored > 0 ? Evict(store, db, limits, now, &aged) : 0;
  if (evicted < 0 || !tx.Commit()) return -1;
  if (evicted > 0) {
    TBLV_LOG("DB_Sync_Quantia_WriteQuantiaInfo",
             "Tablevane: cache bounds reached, %lld record(s) evicted, %lld of them past the age limit",
             static_cast<long long>(evicted), static_cast<long long>(aged));
  }
  return stored;
}

}  // namespace

int32_t DB_Sync_Quantia_WriteQuantiaInfo(IDBInQuantia_WriteQuantiaInfo* writer, void** result) {
  if (result) *result = nullptr;
  if (!writer) return -1;
  const CIPtrArrayBase* items = static_cast<Writer*>(writer)->items();
  const int64_t stamp = writer->GetStamp();
  int32_t stored = 0;
  if (items && items->m_count > 0 && items->m_block) {
    Store& store = Store::Get();
    zplat::MutexLock lk(&store.mu());
    stored = StoreItems(store, items, stamp);
    // A damaged file is replaced and the write made again in the new one.
    if (stored < 0 && store.CheckDamage()) stored = StoreItems(store, items, stamp);
    if (stored < 0) return -1;
  }
  if (result) *result = static_cast<IDBOutQuantia_WriteResult*>(new (std::nothrow) WriteResult(stored));
  return 0;
}

int32_t DB_Sync_Quantia_ReadQuantiaInfo(IDBInQuantia_ReadQuantiaInfo* reader, CacheRecordList** out,
                                        int32_t) {
  if (out) *out = nullptr;
  if (!reader) return -1;
  auto* r = static_cast<Reader*>(reader);
  return ReadAndClaim(&r->topic(), r->count(), out);
}

int32_t DB_Sync_Quantia_ReadOnceQuantiaInfo(CacheRecordList** out, int32_t) {
  return ReadAndClaim(nullptr, kReadOnceCount, out);
}

int32_t DB_Sync_Quantia_RemoveQuantiaInfo(CacheRecordList* list, int32_t) {
  if (!list || list->m_count < 0 || (list->m_count > 0 && !list->m_items)) return -1;
  if (list->m_count == 0) return 0;
  Store& store = Store::Get();
  zplat::MutexLock lk(&store.mu());
  sqlite3* db = store.Db();
  if (!db) return -1;
  Transaction tx(store);
  Stmt del(store, "DELETE FROM quantia_cache WHERE id = ?1");
  if (!tx.ok() || !del) return -1;
  for (int32_t i = 0; i < list->m_count; ++i) {
    IDBQuantia_CacheInfo* item = list->m_items[i];
    if (!item || item->GetId() <= 0) continue;
    if (!del.Int64(1, item->GetId()) || !del.Run()) return -1;
  }
  if (!tx.Commit()) return -1;
  for (int32_t i = 0; i < list->m_count; ++i) {
    if (auto* info = dynamic_cast<CacheInfo*>(list->m_items[i])) info->MarkRemoved();
  }
  return 0;
}

void DB_Quantia_SetLimitsForTesting(int64_t rows, int64_t bytes, int64_t ageSeconds, int64_t recordBytes) {
  Store& store = Store::Get();
  zplat::MutexLock lk(&store.mu());
  Limits& l = store.limits();
  l.rows = rows > 0 ? rows : kMaxRows;
  l.bytes = bytes > 0 ? bytes : kMaxBytes;
  l.age = ageSeconds > 0 ? ageSeconds : kMaxAgeSeconds;
  l.record = recordBytes > 0 ? recordBytes : kMaxRecordBytes;
}

const char* DB_Quantia_CachePath() {
  thread_local std::string path;
  path = Store::CachePath();
  return path.c_str();
}
