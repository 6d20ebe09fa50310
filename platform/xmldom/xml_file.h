// File access of the document object: reading a document and replacing a file whole.
#pragma once

#include <string>

#include "platform/xmldom/xmldom.h"

namespace zplat {

// Opens a regular file for reading (never a device or pipe that could block for ever).
// On failure gives the error code for the parse error and a reason.
HRESULT OpenForReading(const std::string& path, int* fd, std::string* reason);
// read(2) that retries on EINTR; -1 on error.
int ReadSome(int fd, char* buf, int len);
void CloseFd(int fd);
// Writes data to a new file beside path and renames it over path, so that path holds either
// its old content or all of data.
HRESULT WriteFileReplacing(const std::string& path, const std::string& data);

}  // namespace zplat
