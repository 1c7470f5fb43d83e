/*
 * Program entry point: hands all control to pvl::shell::run.
 */
#include "shell/run.h"

int main() {
    // Once run() returns, main ends with exit status 0.
    pvl::shell::run();
}
