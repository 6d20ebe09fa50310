// Deep copies of the session record that the client hands in. A session record's media part
// owns further records (and, for media types 4 and 8, strings) chosen by its media type; a copy
// owns fresh copies of them, and only of those its type owns.
#pragma once

#include "wirevane/wirevane.h"

namespace velcona {

// Copies `src` into `dst`: the whole record, then fresh copies of what the media type owns (a
// missing owned record or string stays missing). Pointers that the media type does not own are
// cleared in the copy. `dst` must not own anything yet (free it first). false when an argument
// is missing or memory ran out (`dst` then owns nothing).
[[nodiscard]] bool SessionInfoCopy(const __WRVS_MEDIA_SESSIONINFO* src, __WRVS_MEDIA_SESSIONINFO* dst);
// Frees what a copy's media part owns (strings first, then records) and clears the pointers.
void SessionInfoFree(WRVS_MEDIA_INFO* media);

}  // namespace velcona
