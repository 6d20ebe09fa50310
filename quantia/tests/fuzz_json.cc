// Fuzz target: texts from callers (the run-log JSON) and from the server (the upload answer).
#include <cstddef>
#include <cstdint>
#include <string>

#include "quantia/hadoop_http_sender.h"
#include "quantia/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quantia::CHadoopHttpSender::ParseUploadAnswer(text.c_str());
  Json::Value v;
  if (quantia::ParseJson(text.data(), text.data() + text.size(), &v) && v.isObject()) {
    for (const auto& name : v.getMemberNames()) quantia::JsonValueToText(v[name]);
    quantia::WriteJson(v);
  }
  return 0;
}
