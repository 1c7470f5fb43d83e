// The install helper: run as root by pkexec (through the package's polkit action) or sudo, it
// installs one update package of the launcher.
//   install-update <package file> <offered version>
#include <cstdio>

#include "update/updater_install.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: install-update <package file> <offered version>\n", stderr);
        return 2;
    }
    auto status = pvl::update::install_as_root(argv[1], argv[2]);
    if (!status) {
        std::fprintf(stderr, "%s\n", status.error().c_str());
        return 1;
    }
    // 126 and 127 would read as pkexec's own refusals.
    return *status == 126 || *status == 127 || *status < 0 ? 1 : *status;
}
