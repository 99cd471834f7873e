// The desktop program: its application object runs the shell's window loop.
#include "app/desktop_app.hpp"

int main(int argc, char** argv) {
    velmora::app::DesktopApp app;
    app.run(argc, argv);
}
