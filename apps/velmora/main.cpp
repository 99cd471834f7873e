// The desktop program: everything happens in the shell's run routine.
#include "shell/run.hpp"

int main(int argc, char** argv) {
    velmora::shell::run(argc, argv);
}
