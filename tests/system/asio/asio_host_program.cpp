// An ASIO host program for the system tests: it finds Kalix16Asio in the registry of
// kalix16d's machine, creates it through COM and either streams until it is killed
// ("stream": prints "streaming" once the buffer switches come) or reports its refusal
// ("refused <error text>", exit status 3).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/machine/asio/asio_test_host.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "stream") != 0) {
        std::fprintf(stderr, "usage: asio_host_program stream\n");
        return 2;
    }
    kalix::asio_test::AsioTestHost host;
    if (host.Load() != S_OK) {
        std::printf("not found\n");
        return 1;
    }
    IASIO* asio = host.Driver();
    if (asio->init(nullptr) != ASIOTrue) {
        char text[kAsioErrorMessageSize] = {};
        asio->getErrorMessage(text);
        std::printf("refused %s\n", text);
        return 3;
    }
    int32_t sizes[4] = {};
    asio->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]);
    if (host.CreateBuffers({0}, {0}, sizes[2]) != ASE_OK || asio->start() != ASE_OK ||
        !host.WaitForSwitches(4)) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("streaming\n");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}
