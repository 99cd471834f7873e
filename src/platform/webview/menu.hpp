#pragma once
// The application menu of the main window: a menu bar of submenus whose
// items carry ids. The shell starts from default_menu(), a builder may edit
// it, and activating an item calls the menu-event handler with its id.
// Items with a "predefined:" id are the shell's own (quit, close window,
// clipboard, minimize, maximize, about) and are handled by the shell.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::webview {

struct MenuItem {
    std::string id;
    std::string text;
    std::string accelerator;  // "CmdOrCtrl+F", or empty
    bool enabled = true;
    bool separator = false;
    bool submenu = false;
    std::vector<MenuItem> items;  // of a submenu

    static MenuItem action(std::string id, std::string text, std::string accelerator = {}) {
        MenuItem m;
        m.id = std::move(id);
        m.text = std::move(text);
        m.accelerator = std::move(accelerator);
        return m;
    }
    static MenuItem separator_item() {
        MenuItem m;
        m.separator = true;
        return m;
    }
    static MenuItem sub(std::string id, std::string text, std::vector<MenuItem> items) {
        MenuItem m;
        m.id = std::move(id);
        m.text = std::move(text);
        m.submenu = true;
        m.items = std::move(items);
        return m;
    }
};

struct MenuBar {
    std::vector<MenuItem> submenus;
    // The first top-level submenu with this text, or nullptr.
    MenuItem* find_submenu(std::string_view text);
};

// File, Edit, Window and Help, with the shell's predefined items.
MenuBar default_menu(const std::string& app_name);

// The shell's About item ("predefined:about") with the given text.
MenuItem about_item(std::string text);

}  // namespace velmora::platform::webview
