#include "platform/webview/menu.hpp"

namespace velmora::platform::webview {

MenuItem* MenuBar::find_submenu(std::string_view text) {
    for (auto& m : submenus)
        if (m.submenu && m.text == text) return &m;
    return nullptr;
}

MenuItem about_item(std::string text) {
    return MenuItem::action("predefined:about", std::move(text));
}

MenuBar default_menu(const std::string& app_name) {
    MenuBar bar;
    bar.submenus.push_back(
        MenuItem::sub("file", "File",
                      {MenuItem::action("predefined:close_window", "Close Window", "CmdOrCtrl+W"),
                       MenuItem::separator_item(),
                       MenuItem::action("predefined:quit", "Quit " + app_name, "CmdOrCtrl+Q")}));
    bar.submenus.push_back(
        MenuItem::sub("edit", "Edit",
                      {MenuItem::action("predefined:undo", "Undo", "CmdOrCtrl+Z"),
                       MenuItem::action("predefined:redo", "Redo", "CmdOrCtrl+Shift+Z"),
                       MenuItem::separator_item(), MenuItem::action("predefined:cut", "Cut", "CmdOrCtrl+X"),
                       MenuItem::action("predefined:copy", "Copy", "CmdOrCtrl+C"),
                       MenuItem::action("predefined:paste", "Paste", "CmdOrCtrl+V"),
                       MenuItem::action("predefined:select_all", "Select All", "CmdOrCtrl+A")}));
    bar.submenus.push_back(MenuItem::sub("window", "Window",
                                         {MenuItem::action("predefined:minimize", "Minimize", "CmdOrCtrl+M"),
                                          MenuItem::action("predefined:maximize", "Maximize")}));
    bar.submenus.push_back(MenuItem::sub("help", "Help", {}));
    return bar;
}

}  // namespace velmora::platform::webview
