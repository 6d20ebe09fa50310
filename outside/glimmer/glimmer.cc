// The stand-in of the client UI library's pre-translation: it handles only the messages that
// a test told it to, with the answer given.
#include "glimmer.h"

#include <map>
#include "platform/mutex.h"

namespace {

zplat::Mutex g_mu;
std::map<uint32_t, int32_t> g_answers GUARDED_BY(g_mu);
uint32_t g_offered GUARDED_BY(g_mu) = 0;
uint32_t g_last_message GUARDED_BY(g_mu) = 0;
intptr_t g_last_value GUARDED_BY(g_mu) = 0;

}  // namespace

ZV_EXPORT int32_t GLIMMERA_PreTranslateMessage(zplat::Message* msg, intptr_t value) {
  if (!msg) return 0;
  zplat::MutexLock hold(&g_mu);
  ++g_offered;
  g_last_message = msg->message;
  g_last_value = value;
  auto it = g_answers.find(msg->message);
  return it == g_answers.end() ? 0 : it->second;
}

ZV_EXPORT void GLIMMERA_SetAnswerForTesting(uint32_t message, int32_t answer) {
  zplat::MutexLock hold(&g_mu);
  if (answer == 0) {
    g_answers.erase(message);
  } else {
    g_answers[message] = answer;
  }
}

ZV_EXPORT uint32_t GLIMMERA_OfferedForTesting(uint32_t* last_message, intptr_t* last_value) {
  zplat::MutexLock hold(&g_mu);
  if (last_message) *last_message = g_last_message;
  if (last_value) *last_value = g_last_value;
  return g_offered;
}
