// The kit's folder chooser: a modal box in which the user picks a folder to install into.
//
// It lists the sub-folders of the folder it stands in (hidden ones, named with a leading dot,
// left out); a click on one goes into it, "上一级" goes to the parent. The edit above the list
// holds the folder the chooser stands in and takes a typed path (relative paths count from that
// folder). OK, or Enter, answers the edit's path when it names an existing folder and otherwise
// stays open; Cancel, Escape or closing the window answers nothing. The chooser creates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace zui {

class App;
class HostWnd;
class FolderList;

// What a folder-chooser script sees.
struct FolderChooserView {
  std::string title;
  std::string initial;  // the folder the chooser opens at
};

// Shows a modal folder chooser and returns the chosen folder, or nothing when the user cancels.
// Its owner, when it is a host window, takes no input while the chooser shows.
// With the app's script set, the script answers instead. Without a display and a script there is
// nobody to ask: the answer is nothing.
std::optional<std::string> ChooseFolder(App* app, zplat::Hwnd owner, const std::string& title,
                                        const std::string& initial);

// The dialog behind ChooseFolder, built without showing it (ChooseFolder shows it modally; tests
// drive its controls headless). Its controls: "chooserTitle", "chooserPath" (the edit),
// "chooserList" (the sub-folders), "chooserUp", "chooserOk", "chooserCancel".
class FolderChooser {
 public:
  // The most sub-folders listed; of a folder with more, the first ones read are listed (the
  // others can still be typed).
  static constexpr size_t kMaxEntries = 5000;
  // The height of one row of the list.
  static constexpr int32_t kRowHeight = 26;

  FolderChooser(App* app, std::string title);
  ~FolderChooser();
  FolderChooser(const FolderChooser&) = delete;
  FolderChooser& operator=(const FolderChooser&) = delete;

  // Builds the window's controls and stands in `initial`, or in its nearest existing parent
  // folder (the root when none exists). False with *error when the layout cannot be built.
  [[nodiscard]] bool Build(const std::string& initial, std::string* error = nullptr);
  HostWnd& host() { return *host_; }

  // The folder listed now (absolute, without a trailing slash but for the root) and the names of
  // its sub-folders in name order.
  const std::string& folder() const { return folder_; }
  const std::vector<std::string>& entries() const { return entries_; }
  // Goes to a folder (absolute, or relative to the current one); false, nothing changed, when
  // it is not an existing folder.
  bool GoTo(std::string_view path);
  bool Up();

  // The buttons' actions: OK answers the edit's path when it is an existing folder (else false
  // and the chooser stays open); Cancel answers nothing.
  bool Accept();
  void Cancel();
  bool done() const { return done_; }
  const std::optional<std::string>& answer() const { return answer_; }

  // Shows the window modally above `owner` until an answer; nothing when the loop ends first.
  std::optional<std::string> RunModal(zplat::Hwnd owner);

 private:
  // The path typed or shown, made absolute against the current folder and normalised; nothing
  // when it does not name an existing folder.
  std::optional<std::string> Resolve(std::string_view path) const;
  void List(std::string folder);

  App* app_;
  std::string title_;
  std::unique_ptr<HostWnd> host_;
  FolderList* list_ = nullptr;
  std::string folder_;
  std::vector<std::string> entries_;
  bool done_ = false;
  std::optional<std::string> answer_;
};

}  // namespace zui
