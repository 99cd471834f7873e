#pragma once
// Message dialogs of their own (not attached to a window), shown on the GTK
// main loop; the caller does not wait. ask_choice: two buttons; `answer`
// runs once on the UI thread with whether the first button was chosen;
// closing the dialog counts as the second. show_message: one OK button;
// `closed`, when given, runs once on the UI thread when it is answered or
// closed.
//
// Dialogs is the same as an interface, so that code which shows dialogs can
// be driven without a display; GtkDialogs is the real one.
#include <cstdint>
#include <functional>
#include <string>

namespace velmora::platform::webview {

enum class DialogKind : std::uint8_t { Info, Warning, Error };

void ask_choice(std::string title, std::string message, std::string accept_label, std::string decline_label,
                std::function<void(bool accepted)> answer, DialogKind kind = DialogKind::Warning);
void show_message(std::string title, std::string message, DialogKind kind, std::function<void()> closed = {});
// Before the program has a main loop (a start that cannot go on): shows the
// dialog and returns once it is answered or closed; false, showing nothing,
// without a display.
bool show_message_and_wait(const std::string& title, const std::string& message, DialogKind kind);

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    virtual void ask(std::string title, std::string message, DialogKind kind, std::string accept_label,
                     std::string decline_label, std::function<void(bool accepted)> answer) = 0;
    virtual void tell(std::string title, std::string message, DialogKind kind,
                      std::function<void()> closed = {}) = 0;
};

class GtkDialogs final : public Dialogs {
  public:
    void ask(std::string title, std::string message, DialogKind kind, std::string accept_label,
             std::string decline_label, std::function<void(bool)> answer) override {
        ask_choice(std::move(title), std::move(message), std::move(accept_label), std::move(decline_label),
                   std::move(answer), kind);
    }
    void tell(std::string title, std::string message, DialogKind kind,
              std::function<void()> closed = {}) override {
        show_message(std::move(title), std::move(message), kind, std::move(closed));
    }
};

}  // namespace velmora::platform::webview
