// Folder operations of the setup program. Paths are UTF-16; this platform separates folders
// with "/", and the name tests below accept "\" as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace installer {

// The text after the last "\" or "/", once trailing white space and separators are dropped;
// the whole (trimmed) text when there is no separator.
std::u16string LastPathComponent(std::u16string_view path);
// Whether the path's last component is the product's folder name, without regard to case.
bool IsProductFolder(std::u16string_view path);
// true for a non-empty path of an existing folder (a link to a folder counts).
bool IsDirectory(std::u16string_view path);

// Deletes everything inside folder, then folder itself; returns whether the folder itself was
// removed (false at once when it cannot be listed). Symbolic links are removed, never
// entered: a folder that is itself a link loses only the link, and nothing outside the tree is
// touched.
bool DeleteDirectoryTree(std::u16string_view folder);
// Creates the folder and every missing parent; an existing folder stays as it is. An empty
// path does nothing. true when the folder exists afterwards.
bool CreateDirectoryTree(std::u16string_view path);
// The common application-data folder followed by "/Zerivud", created when missing (file
// systems here have no hidden mark for it). Empty when the common folder cannot be found.
std::u16string GetCommonDataFolder();

// true when the bytes free to the caller on the file system of folder (or of its nearest
// existing parent) are more than required; false when they are not or cannot be asked.
bool HasFreeSpace(std::u16string_view folder, uint64_t required);

}  // namespace installer
