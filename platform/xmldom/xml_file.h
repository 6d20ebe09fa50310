// File access of the document object: reading a document and replacing a file whole.
#pragma once

#include <string>

#include "platform/xmldom/xmldom.h"

namespace zplat {

// Reads a whole regular file (never a device or pipe that could block for ever) of at most
// maxBytes. On failure gives the error code for the parse error and a reason.
HRESULT ReadWholeFile(const std::string& path, size_t maxBytes, std::string* data, std::string* reason);
// Writes data to a new file beside path (beside its target for a symbolic link) and renames
// it over that, so that the file holds either its old content or all of data.
HRESULT WriteFileReplacing(const std::string& path, const std::string& data);

}  // namespace zplat
