#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int const code = zarvo::run(argc, argv);
    // Detached workers (a check, a download, a site request) may still run: end the process here
    // rather than tear down static objects beneath them.
    std::fflush(nullptr);
    std::_Exit(code);
}
