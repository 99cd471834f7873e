// The desktop program: the subsystems are connected to the setup step, then
// everything happens in the shell's run routine.
#include "app/wiring.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) {
    velmora::app::wire_desktop();
    velmora::shell::run(argc, argv);
}
