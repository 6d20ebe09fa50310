// A JID text taken apart: user '@' domain, optionally '/' resource.
#pragma once

#include <string>

class CPeerJID {
 public:
  CPeerJID() = default;
  explicit CPeerJID(const char* jid);

  // True when the record's user is not empty and equals the user part of jid exactly.
  static bool IsMyself(const CPeerJID& record, const char* jid);

  bool IsNull() const { return null_; }
  const std::string& full() const { return full_; }
  // The JID without its resource; the whole text when it has no '@'.
  const std::string& bare() const { return bare_; }
  // Everything before the first '@'; the whole text when it has none.
  const std::string& user() const { return user_; }
  const std::string& domain() const { return domain_; }
  const std::string& resource() const { return resource_; }
  bool has_domain() const { return has_domain_; }
  bool has_resource() const { return has_resource_; }

 private:
  bool null_ = true;
  bool has_domain_ = false;
  bool has_resource_ = false;
  std::string full_, bare_, user_, domain_, resource_;
};

namespace kiteport {

// Exact, case-sensitive comparison; an empty text on either side is recorded and never equal.
bool jid_equal(const char* a, const char* b);

}  // namespace kiteport
