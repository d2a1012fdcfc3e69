// kelmidsim: the driver at work on the simulated PC.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "demo") != 0) {
        std::fprintf(stderr, "usage: kelmidsim demo\n");
        return 2;
    }
    std::printf("kelmidsim: the simulated PC is being built; nothing to show yet.\n");
    return 0;
}
