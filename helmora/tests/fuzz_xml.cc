// Fuzz target: the element tree over any document, with the answer callbacks of both queries'
// shapes (children, attributes and texts are read the way the queries read them).
#include <cstddef>
#include <cstdint>
#include <string>

#include "helmora/xml_parse.h"

namespace {

void Walk(helmora::XMLElement* e, void* user) {
  auto* sum = static_cast<size_t*>(user);
  for (const auto& c : e->children) {
    if (c->Text()) *sum += c->text->size();
    for (const char* a : {"host", "port", "proto", "type", "domain", "ip"})
      if (const char* v = helmora::CXMLParse::FindAttribute(c.get(), a)) *sum += std::string(v).size();
    for (const auto& g : c->children) *sum += g->name.size();
  }
  if (helmora::CXMLParse::FindChild(e, "code")) ++*sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  size_t sum = 0;
  int32_t outcome = 0;
  helmora::CXMLParse::ParseDocument(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), &Walk,
                                    &sum, &outcome);
  return 0;
}
