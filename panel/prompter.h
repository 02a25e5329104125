// How the panel asks the operator: one message box with a text, an icon, its
// buttons and a title (the version banner unless the caller names another).
// The window program shows it with Qt; tests answer it from a script and keep
// what was asked. Used on the panel's single thread.
#pragma once
#include <string>

namespace panel {

// Caption of the property sheet and title of every message box.
inline constexpr char kVersionBanner[] = "Vek.WAP Proxy v2016.01.19";

enum class MessageIcon { kInformation, kWarning, kError, kQuestion, kStop };
enum class MessageButtons { kOk, kYesNoCancel };
enum class MessageAnswer { kOk, kYes, kNo, kCancel };

struct Message {
  std::string text;
  MessageIcon icon = MessageIcon::kInformation;
  MessageButtons buttons = MessageButtons::kOk;
  MessageAnswer default_answer = MessageAnswer::kOk;  // the button Enter presses
  std::string title = kVersionBanner;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Shows the message and waits for the answer (kCancel when the box is
  // closed without a button; kOk for an OK box).
  virtual MessageAnswer Ask(const Message& message) = 0;
};

}  // namespace panel
